#pragma once
// Small pieces the file-transfer windows share: labels that never read markup, headings, and
// opening the folder of a received file. GUI thread.

#include <QString>

class QLabel;

namespace ui_files {

// Opens the folder that holds `path` in the desktop's file manager; with an empty `path`, the
// download folder of received files.
void open_folder(const QString& path = {});
// Switches the label to plain text, so that names from the other computer show as they are.
QLabel* plain(QLabel* label);
// A plain, word-wrapped label in bold at `size` pixels.
QLabel* heading(const QString& text, int size = 16);

} // namespace ui_files

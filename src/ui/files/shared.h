#pragma once
// Small pieces the file-transfer windows share: labels that never read markup, headings, and
// opening the folder of a received file. GUI thread.

#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace ui_files {

// Opens the folder that holds `path` in the desktop's file manager; with an empty `path`, the
// download folder of received files.
void open_folder(const QString& path = {});
// Shows, raises and activates a window.
void present(QWidget* window);
// Switches the label to plain text, so that names from the other computer show as they are.
QLabel* plain(QLabel* label);
// A plain, word-wrapped label in bold at `size` pixels.
QLabel* heading(const QString& text, int size = 16);
// A button whose text is also its accessible name, with the style name `style` when given.
QPushButton* button(const QString& text, QWidget* parent, const char* style = nullptr);
// The download folder as texts name it. Only its own name when it cannot be made: the engine
// meets that failure when a file is accepted, so a text only says where files would go.
QString folder_text();

} // namespace ui_files

#pragma once
// Start with the system: the program registers itself to start hidden, in the tray, when this
// user logs in, so that a computer with an access password is reachable while nobody sits at it.
// The registration itself is the state; the settings keep nothing. Plain functions.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace autostart {

// The entry's file name in the autostart folder, the same in both modes.
inline const QString FILE_NAME = QStringLiteral("quorl-vurn.desktop");

// The entry exists.
bool is_enabled();
// Writes the entry (replacing an earlier one) or removes it (a missing one is fine). Throws
// std::runtime_error whose text is meant for the user.
void set_enabled(bool on);

// The command the entry starts: the program, hidden.
QStringList start_command();
// Where the entry lives: the "autostart" folder of XDG_CONFIG_HOME, else of ~/.config.
QString entry_path();

// The rules behind the functions above, with their inputs passed in.
namespace rule {
// Every element in double quotes, separated by single blanks; nothing is escaped beyond that.
QString quoted(const QStringList& command);
QString entry_path(const QString& xdg_config, const QString& home);
// The desktop entry's seven lines, UTF-8, ending in a newline.
QByteArray desktop_entry(const QString& app_name, const QStringList& command);
} // namespace rule

} // namespace autostart

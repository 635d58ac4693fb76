#pragma once
// The program's identity and surroundings: name, id, version, product codes, mode, service
// address, STUN list, folders and the settings store. Plain functions, callable from any thread.

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>

#include "build_config.h"

namespace appenv {

inline constexpr bool FROZEN = VURN_BUILD_FROZEN;
// The installed system package: updates come through the package manager, not the program.
inline constexpr bool UPDATES_BY_PACKAGE_MANAGER = FROZEN && !VURN_BUILD_SELF_UPDATE;
inline const QString APP_VERSION = QStringLiteral(VURN_BUILD_VERSION);
inline const QString DEFAULT_BASE_URL = QStringLiteral(VURN_BUILD_DEFAULT_BASE_URL);

#if defined(Q_OS_WIN)
inline const QString OS_ID = QStringLiteral("win32");
#elif defined(Q_OS_MACOS)
inline const QString OS_ID = QStringLiteral("darwin");
#else
inline const QString OS_ID = QStringLiteral("linux");
#endif
inline const QString USER_AGENT =
    QStringLiteral("QuorlVurn/") + APP_VERSION + QStringLiteral(" (") + OS_ID + QStringLiteral(")");

// Decides the mode and the STUN list from the command line and the environment. main() calls it
// first; the values below keep normal-mode defaults until then.
void init(const QStringList& args);

// Set by init() and fixed for the rest of the process.
extern const bool& SUPPORT_MODE;
extern const QString& APP_NAME;
extern const QString& APP_ID;
extern const QString& CODE_WINDOWS;
extern const QString& CODE_LINUX;
extern const QString& APP_CODE;
extern const QStringList& STUN_SERVERS;

// Names that differ between normal and quick-support mode.
struct Identity {
    QString app_name;
    QString app_id;
    QString code_windows;
    QString code_linux;
    QString settings_application;
    QString data_folder_windows;
    QString data_folder_other;
};
const Identity& identity(bool support_mode);

// The service's base URL without trailing slashes (QUORL_BASE_URL, else DEFAULT_BASE_URL).
QString base_url();
// The host part shown in texts: the URL with everything up to the last "//" cut off.
QString service_host(const QString& url);
// Folder of the program's data files (i18n/en.json).
QString app_dir();
// Per-user data folder, created with its parents on every call; throws std::runtime_error when
// it cannot be created.
QString data_dir();
// The command that starts this program from outside.
QStringList launch_command();
// "linux", "windows" or "mac", as the service expects it.
QString platform_name();
// The quick-support invitation token, or empty.
QString support_token();
// Whether sessions may use the service's relay when no direct path works: the setting
// "use_relay" (on by default), and QUORL_VURN_RELAY=0 turns it off for this process.
bool relay_enabled();
// A new handle on the per-user settings store each call.
std::unique_ptr<QSettings> settings();

// The rules behind the functions above, with their inputs passed in.
namespace rule {
bool support_mode(const QString& env_value, const QStringList& args);
QString base_url(const QString& env_value);
QStringList stun_servers(const QString& env_value);
QString data_dir(bool windows, bool support_mode, const QString& appdata, const QString& xdg_config,
                 const QString& home);
// exe_name is empty when the build is not frozen.
QString support_token(const QStringList& args, const QString& exe_name,
                      const QString& support_file);
} // namespace rule

} // namespace appenv

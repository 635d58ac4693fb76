/*
 * Turns starting at login on and off by writing or removing a single entry: a value in the
 * registry's Run key on Windows, a desktop file elsewhere. set_enabled() builds the entry from
 * start_command(), while is_enabled() checks only that an entry is present, not which command it
 * holds. Names come from appenv, so appenv::init() has to run first. Failures leave through fail()
 * as translated text.
 */
#include "app/autostart.h"

#include "app/appenv.h"
#include "app/i18n.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#if defined(Q_OS_WIN)
#include <QSettings>
#endif

#include <stdexcept>

namespace autostart {

namespace {

// toStdString() produces UTF-8, so a catcher must decode what() as UTF-8 to show Bulgarian text.
[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

#if defined(Q_OS_WIN)
// The current user's Run key: no administrator rights needed.
QSettings run_key() {
    // QSettings cannot be copied; returning the temporary directly builds it in the caller's
    // place.
    return QSettings(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
        QSettings::NativeFormat);
}
#endif

} // namespace

namespace rule {

// The quotes keep a path with blanks as one argument: /opt/my app/vurn and --background become
// "/opt/my app/vurn" "--background".
QString quoted(const QStringList& command) {
    QStringList parts;
    for (const QString& element : command)
        parts << QLatin1Char('"') + element + QLatin1Char('"');
    return parts.join(QLatin1Char(' '));
}

QString entry_path(const QString& xdg_config, const QString& home) {
    const QString base = xdg_config.isEmpty() ? home + QStringLiteral("/.config") : xdg_config;
    return base + QStringLiteral("/autostart/") + FILE_NAME;
}

QByteArray desktop_entry(const QString& app_name, const QStringList& command) {
    const QStringList lines{
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=") + app_name,
        QStringLiteral("Exec=") + quoted(command),
        QStringLiteral("X-GNOME-Autostart-enabled=true"),
        // The desktop waits this many seconds after the login before starting it.
        QStringLiteral("X-GNOME-Autostart-Delay=5"),
        QStringLiteral("Terminal=false"),
    };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

} // namespace rule

QStringList start_command() {
    return appenv::launch_command() << QStringLiteral("--background");
}

QString entry_path() {
    // Read on each call like the data folder; the environment does not change while we run.
    return rule::entry_path(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}

#if defined(Q_OS_WIN)

bool is_enabled() {
    // The value is named after APP_NAME, so each mode has its own entry here.
    return run_key().contains(appenv::APP_NAME);
}

void set_enabled(bool on) {
    QSettings key = run_key();
    if (on)
        key.setValue(appenv::APP_NAME, rule::quoted(start_command()));
    else
        key.remove(appenv::APP_NAME);
    // setValue() and remove() report nothing themselves; the status after sync() is what reveals a
    // refused change.
    key.sync();
    if (key.status() != QSettings::NoError)
        fail(i18n::tr("Записът за стартиране със системата не може да се промени."));
}

#else

bool is_enabled() {
    return QFileInfo(entry_path()).isFile();
}

void set_enabled(bool on) {
    const QString path = entry_path();
    if (!on) {
        QFile file(path);
        // A missing file already is the wanted state, so only a failed removal counts as an error.
        if (file.exists() && !file.remove())
            fail(i18n::tr("Файлът {path} не може да се изтрие: {error}",
                          {{"path", path}, {"error", file.errorString()}}));
        return;
    }
    // The autostart folder may not exist yet for this user, and QSaveFile does not create folders.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        fail(i18n::tr("Папката {path} не може да се създаде.", {{"path", folder}}));
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failure
    // at any step leaves an earlier entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(rule::desktop_entry(appenv::APP_NAME, start_command())) < 0 || !file.commit())
        fail(i18n::tr("Файлът {path} не може да се запише: {error}",
                      {{"path", path}, {"error", file.errorString()}}));
}

#endif

} // namespace autostart

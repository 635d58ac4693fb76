/*
 * Holds the process-wide identity in file-local variables that the header exposes as read-only
 * references. init() fills them from the command line and the environment, and later calls such as
 * data_dir(), settings() and support_token() depend on that result. The public functions mostly
 * gather environment values and hand them to the rule functions, which decide from their
 * parameters. Nothing here takes a lock, so init() has to finish before other threads read these
 * values.
 */
#include "app/appenv.h"

#include "app/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

namespace appenv {

namespace {

const Identity NORMAL{QStringLiteral("Quorl Vurn"),     QStringLiteral("quorl_vurn"),
                      QStringLiteral("quorl_vurn_win"), QStringLiteral("quorl_vurn_linux"),
                      QStringLiteral("QuorlVurn"),      QStringLiteral("Quorl Vurn"),
                      QStringLiteral("quorl-vurn")};
const Identity SUPPORT{
    QStringLiteral("Quorl Vurn — Бърза помощ"), QStringLiteral("quorl_vurn_support"),
    QStringLiteral("quorl_vurn_support_win"),   QStringLiteral("quorl_vurn_support_linux"),
    QStringLiteral("QuorlVurnSupport"),         QStringLiteral("Quorl Vurn Support"),
    QStringLiteral("quorl-vurn-support")};

// Public STUN servers, both on the usual port 19302.
const QStringList DEFAULT_STUN{QStringLiteral("stun:stun.l.google.com:19302"),
                               QStringLiteral("stun:stun1.l.google.com:19302")};

// These start as copies of NORMAL and DEFAULT_STUN, which must stay defined above them: within one
// source file, globals are constructed from top to bottom.
bool g_support_mode = false;
QString g_app_name = NORMAL.app_name;
QString g_app_id = NORMAL.app_id;
QString g_code_windows = NORMAL.code_windows;
QString g_code_linux = NORMAL.code_linux;
#if defined(Q_OS_WIN)
QString g_app_code = NORMAL.code_windows;
#else
QString g_app_code = NORMAL.code_linux;
#endif
QStringList g_stun = DEFAULT_STUN;
QStringList g_args;

} // namespace

// References rather than copies, so what init() assigns later shows through them. Static
// initializers in other source files must not read them, because construction order between files
// is not fixed.
const bool& SUPPORT_MODE = g_support_mode;
const QString& APP_NAME = g_app_name;
const QString& APP_ID = g_app_id;
const QString& CODE_WINDOWS = g_code_windows;
const QString& CODE_LINUX = g_code_linux;
const QString& APP_CODE = g_app_code;
const QStringList& STUN_SERVERS = g_stun;

const Identity& identity(bool support_mode) {
    return support_mode ? SUPPORT : NORMAL;
}

void init(const QStringList& args) {
    // Kept because support_token() searches the arguments again later; until then the list is
    // empty.
    g_args = args;
    // The mode comes first, since it selects the identity that all the names below are copied
    // from.
    g_support_mode = rule::support_mode(qEnvironmentVariable("QUORL_VURN_SUPPORT"), args);
    const Identity& id = identity(g_support_mode);
    g_app_name = id.app_name;
    g_app_id = id.app_id;
    g_code_windows = id.code_windows;
    g_code_linux = id.code_linux;
#if defined(Q_OS_WIN)
    g_app_code = id.code_windows;
#else
    g_app_code = id.code_linux;
#endif
    g_stun = rule::stun_servers(qEnvironmentVariable("QUORL_VURN_STUN"));
}

namespace rule {

bool support_mode(const QString& env_value, const QStringList& args) {
    // Both tests are exact: "true" in the variable does not count, and neither does an argument
    // such as "--support=1".
    return env_value == QLatin1String("1") || args.contains(QStringLiteral("--support"));
}

QString base_url(const QString& env_value) {
    // An unset variable reads as empty too, so both cases take the default. The default also
    // passes through the loop, which turns "a//" into "a".
    QString url = env_value.isEmpty() ? DEFAULT_BASE_URL : env_value;
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QStringList stun_servers(const QString& env_value) {
    // Only a completely empty value selects the defaults. A value such as " , " has no usable
    // items and gives an empty list, while "a, ,b" gives a and b.
    if (env_value.isEmpty())
        return DEFAULT_STUN;
    QStringList out;
    for (const QString& item : env_value.split(QLatin1Char(','))) {
        // Blanks around a comma are a typing slip, never part of a URL.
        const QString url = item.trimmed();
        if (!url.isEmpty())
            out << url;
    }
    return out;
}

QString data_dir(bool windows, bool support_mode, const QString& appdata, const QString& xdg_config,
                 const QString& home) {
    // The mode picks the folder name and the platform picks the base. With no XDG value and home
    // "/home/u", normal mode gives "/home/u/.config/quorl-vurn" and support mode
    // "/home/u/.config/quorl-vurn-support".
    const Identity& id = identity(support_mode);
    if (windows) {
        const QString base =
            appdata.isEmpty() ? home + QStringLiteral("/AppData/Roaming") : appdata;
        return base + QLatin1Char('/') + id.data_folder_windows;
    }
    const QString base = xdg_config.isEmpty() ? home + QStringLiteral("/.config") : xdg_config;
    return base + QLatin1Char('/') + id.data_folder_other;
}

QString support_token(const QStringList& args, const QString& exe_name,
                      const QString& support_file) {
    QStringList candidates;
    for (const QString& arg : args) {
        // Prepending puts a later --invite before an earlier one, so the last valid one wins. The
        // "x-" supplies the hyphen the pattern demands: "--invite=ab12cd34" becomes "x-ab12cd34"
        // and yields "AB12CD34".
        if (arg.startsWith(QLatin1String("--invite=")))
            candidates.prepend(QStringLiteral("x-") + arg.mid(arg.indexOf(QLatin1Char('=')) + 1));
    }
    // Arguments outrank the executable's name, which outranks the support file.
    candidates << exe_name << support_file;

    // A hyphen, the eight-character token, perhaps a browser's " (2)" and ".exe", at the very end.
    static const QRegularExpression pattern(
        QStringLiteral(R"(-([A-Za-z0-9]{8})(?:\s*\([0-9]+\))?(?:\.exe)?\z)"),
        QRegularExpression::CaseInsensitiveOption);
    // The first acceptable match wins. "vurn-ab12cd34 (2).exe" gives "AB12CD34"; an empty
    // candidate has no hyphen and is passed over.
    for (const QString& name : candidates) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            continue;
        const QString token = match.captured(1);
        // An ordinary name ending in, say, "-support2" also has eight characters after the hyphen.
        // It is not taken as a token, and the search goes on with the next candidate.
        if (token.startsWith(QLatin1String("support"), Qt::CaseInsensitive))
            continue;
        return token.toUpper();
    }
    return {};
}

} // namespace rule

QString base_url() {
    return rule::base_url(qEnvironmentVariable("QUORL_BASE_URL"));
}

QString service_host(const QString& url) {
    // A port or path after the host stays in the result; a text without "//" comes back whole.
    const qsizetype cut = url.lastIndexOf(QLatin1String("//"));
    return cut < 0 ? url : url.mid(cut + 2);
}

QString app_dir() {
    // A folder fixed at build time wins; an empty one means the folder of the running executable.
    const QString packaged = QStringLiteral(VURN_BUILD_APP_DIR);
    if (!packaged.isEmpty())
        return packaged;
    return QFileInfo(platform::executable_path()).absolutePath();
}

QString data_dir() {
#if defined(Q_OS_WIN)
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    // Both platforms' variables are passed and the rule uses the one that applies. Before init()
    // this would give the normal mode's folder.
    const QString path = rule::data_dir(windows, SUPPORT_MODE, qEnvironmentVariable("APPDATA"),
                                        qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
    // mkpath also succeeds when the folder already exists, so repeated calls are fine.
    if (!QDir().mkpath(path))
        throw std::runtime_error("cannot create the data folder " + path.toStdString());
    return path;
}

QStringList launch_command() {
    return {platform::executable_path()};
}

QString platform_name() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("mac");
#else
    return QStringLiteral("linux");
#endif
}

QString support_token() {
    // Only a frozen build offers its file name as a source of the token; otherwise the empty name
    // matches nothing.
    const QString exe = FROZEN ? QFileInfo(platform::executable_path()).fileName() : QString();
    return rule::support_token(g_args, exe, qEnvironmentVariable("QUORL_VURN_SUPPORT_FILE"));
}

bool relay_enabled() {
    // The variable can only switch the relay off: "0" wins over the setting, and any other value
    // leaves the decision to the setting.
    if (qEnvironmentVariable("QUORL_VURN_RELAY") == QLatin1String("0"))
        return false;
    return settings()->value(QStringLiteral("use_relay"), true).toBool();
}

std::unique_ptr<QSettings> settings() {
    // The application name depends on the mode, so normal and support mode keep separate settings.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Quorl"),
                                       identity(SUPPORT_MODE).settings_application);
}

} // namespace appenv

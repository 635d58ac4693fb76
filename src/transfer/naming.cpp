/*
 * Works out where a received file goes and what the user reads about it. downloads_dir picks the
 * base folder from the first source that yields one and makes sure the subfolder exists;
 * unique_path then finds a name in a folder that nothing uses yet. human_size and reason_text turn
 * raw byte counts and the state and reason strings of a snapshot into display text. The functions
 * share no changing state, and the results depend on the environment and the disk at the moment of
 * the call.
 */
#include "transfer/naming.h"

#include "app/i18n.h"
#include "app/platform.h"
#include "app/received.h"
#include "transfer/file_link.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace files {

namespace {

#if !defined(_WIN32)
// $NAME and ${NAME} replaced by the variable's value; unknown variables stay as written.
QString expand_vars(const QString& text) {
    // Group 1 is either a bare run of word characters or a braced part with its braces. The bare
    // form is greedy, so "$HOMEdir" looks up HOMEdir, not HOME.
    static const QRegularExpression var(QStringLiteral(R"(\$(\w+|\{[^}]*\}))"));
    QString out;
    qsizetype at = 0;
    for (auto it = var.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(at, m.capturedStart() - at);
        QString name = m.captured(1);
        if (name.startsWith(QLatin1Char('{')))
            name = name.mid(1, name.size() - 2);
        const QByteArray key = name.toUtf8();
        // A variable that is set but empty is replaced by nothing, while an unset one, or the
        // empty "${}", keeps its original text. Inserted values are not scanned again, so a "$"
        // inside a value stays as it is.
        if (!name.isEmpty() && qEnvironmentVariableIsSet(key.constData()))
            out += qEnvironmentVariable(key.constData());
        else
            out += m.captured(0);
        at = m.capturedEnd();
    }
    return out + text.mid(at);
}

// Looks for the download folder in the desktop's user-dirs file. The first XDG_DOWNLOAD_DIR line
// decides, usable or not; nullopt tells downloads_dir to go on to its default.
std::optional<QString> from_user_dirs(const QString& home) {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = home + QStringLiteral("/.config");
    QFile file(config + QStringLiteral("/user-dirs.dirs"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1String("XDG_DOWNLOAD_DIR=")))
            continue;
        // With home /home/u, the line XDG_DOWNLOAD_DIR="$HOME/Files" becomes /home/u/Files. The
        // quotes must go before the absolute-path test below, because a leading quote would make
        // the path look relative.
        QString value = line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
        while (value.startsWith(QLatin1Char('"')))
            value.remove(0, 1);
        while (value.endsWith(QLatin1Char('"')))
            value.chop(1);
        value.replace(QLatin1String("$HOME"), home);
        // A relative path has no defined base here, and an entry equal to the home folder counts
        // as no download folder. Both sides are cleaned first so that "/home/u/" still matches
        // "/home/u".
        if (!QDir::isAbsolutePath(value) || QDir::cleanPath(value) == QDir::cleanPath(home))
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}
#endif

// symlink_status looks at the link itself, so a dangling link counts as taken; following it would
// report the name as free. The error_code overload keeps a failed query from throwing.
bool taken(const QString& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path.toStdString(), error));
}

} // namespace

QString downloads_dir() {
    const QString home = QDir::homePath();
#if defined(_WIN32)
    QString base = platform::known_downloads_folder();
#else
    // An unset variable gives an empty string, which passes through expand_vars unchanged and
    // leads to the user-dirs file.
    QString base = expand_vars(qEnvironmentVariable("XDG_DOWNLOAD_DIR"));
    if (base.isEmpty())
        base = from_user_dirs(home).value_or(QString());
#endif
    if (base.isEmpty())
        base = home + QStringLiteral("/Downloads");
    const QString folder = QDir::cleanPath(base + QLatin1Char('/') + FOLDER_NAME);
    // mkpath also succeeds when the folder already exists, so repeated calls are harmless.
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create the download folder " + folder.toStdString());
    return folder;
}

// The result is only free at the moment of the check, since nothing is created to hold it. A later
// rename to it must still handle the name being taken, as rename_no_replace does with `exists`.
QString unique_path(const QString& folder, const QString& name) {
    const QString first = folder + QLatin1Char('/') + name;
    if (!taken(first))
        return first;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last dot splits the name: "a.tar.gz" becomes "a.tar (1).gz". A dot at position 0
    // starts a hidden name, not an extension, so ".profile" becomes ".profile (1)".
    const bool has_ext = dot > 0;
    const QString stem = has_ext ? name.left(dot) : name;
    const QString ext = has_ext ? name.mid(dot) : QString();
    auto candidate = [&](const QString& number) {
        return folder + QLatin1Char('/') + stem + QStringLiteral(" (") + number + QLatin1Char(')') +
               ext;
    };
    for (int n = 1; n <= 9999; ++n) {
        const QString path = candidate(QString::number(n));
        if (!taken(path))
            return path;
    }
    return candidate(QString::number(static_cast<qint64>(received::now_s())));
}

// Negative counts are shown as "0 B". 1536 is divided once to 1.5 and gives "1,5 KB"; beyond GB
// the number just grows, so 2048 GB stays "2048,0 GB".
QString human_size(std::int64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB"};
    double value = bytes < 0 ? 0.0 : static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    QString number = QString::number(value, 'f', unit == 0 ? 0 : 1);
    number.replace(QLatin1Char('.'), QLatin1Char(','));
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// The state is compared with the to_string texts, so it must be spelled exactly as in snapshots.
// The same reason can appear under more than one state, which is why the state is tested first. An
// unknown reason still gets the general text of its state.
QString reason_text(const QString& state, const QString& reason) {
    if (state == to_string(TransferState::Rejected)) {
        if (reason == QLatin1String("declined"))
            return i18n::tr("Другата страна отказа файла.");
        if (reason == QLatin1String("too_big"))
            return i18n::tr("Файлът е по-голям от 2 GB.");
        if (reason == QLatin1String("busy"))
            return i18n::tr("Другата страна вече приема файл — опитайте след малко.");
        if (reason == QLatin1String("no_space"))
            return i18n::tr("Няма място на диска при получателя.");
        if (reason == QLatin1String("not_ready"))
            return i18n::tr("Другата страна още не може да приема файлове.");
        if (reason == QLatin1String("bad_name"))
            return i18n::tr("Неправилен файл.");
        if (reason == QLatin1String("timeout"))
            return i18n::tr("Няма отговор за файла.");
        return i18n::tr("Отказан.");
    }
    if (state == to_string(TransferState::Cancelled)) {
        // Every reason other than "by_me" is shown as a stop by the other side.
        if (reason == QLatin1String("by_me"))
            return i18n::tr("Отказахте.");
        return i18n::tr("Другата страна го прекъсна.");
    }
    if (state == to_string(TransferState::Error)) {
        if (reason == QLatin1String("hash_mismatch"))
            return i18n::tr("Файлът пристигна повреден (SHA-256 не съвпада) — изпратете го пак.");
        if (reason == QLatin1String("size_mismatch"))
            return i18n::tr("Размерът не съвпада — изпратете го пак.");
        if (reason == QLatin1String("size_changed"))
            return i18n::tr("Файлът се промени, докато се пращаше.");
        if (reason == QLatin1String("write_failed"))
            return i18n::tr("Файлът не можа да се запише на диска.");
        if (reason == QLatin1String("read_failed"))
            return i18n::tr("Файлът не можа да се прочете.");
        if (reason == QLatin1String("connection_lost"))
            return i18n::tr("Връзката прекъсна.");
        if (reason == QLatin1String("not_ready"))
            return i18n::tr("Другата страна още не може да приема файлове.");
        return i18n::tr("Грешка при прехвърлянето.");
    }
    return QString();
}

} // namespace files

/*
 * Takes an update from the offered record to the restarted program. _download() checks the record,
 * then fetches and checks the file on a worker, and update_ready brings the result to _ready(),
 * which parks it in m_pending. _try_apply(), called at once and then by the timer, waits for
 * is_quiet, checks the file again and puts it in place or opens it. m_busy and m_pending together
 * admit one update at a time. Failed checks go to _refuse(), which reports the same version and
 * reason only once.
 */
#include "release/installer.h"

#include "app/i18n.h"
#include "app/logging.h"
#include "app/received.h"
#include "app/workers.h"
#include "release/download.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

Q_LOGGING_CATEGORY(lcRelease, "release")

namespace release {

namespace {

// Refusals the user hears of: the file's identity or its signature failed.
bool told_to_user(const QString& reason) {
    return reason == QLatin1String("unsigned") || reason == QLatin1String("bad_signature") ||
           reason == QLatin1String("sha256_mismatch") || reason == QLatin1String("size_mismatch");
}

// Going through a variant also turns a version stored as a JSON number into text; a missing one
// gives an empty string.
QString version_of(const QJsonObject& record) {
    return record.value(QStringLiteral("version")).toVariant().toString();
}

// The record's size when it gives a usable one: a cap for the download.
std::optional<qint64> size_cap(const QJsonObject& record) {
    // A missing or negative size yields no cap, and download_file() falls back to
    // DOWNLOAD_MAX_BYTES.
    const std::optional<qint64> n = received::integer(record.value(QStringLiteral("size")));
    return n && *n >= 0 ? n : std::nullopt;
}

// What the worker hands to the GUI thread. When the verdict is not ok, path names a file that the
// worker has tried to remove.
struct Fetched {
    QString path;
    Verdict verdict;
};

} // namespace

UpdateInstaller::UpdateInstaller(InstallerHooks hooks, InstallerOptions options, QObject* parent)
    : QObject(parent), m_hooks(std::move(hooks)), m_options(std::move(options)) {
    if (m_options.exe_path.isEmpty())
        m_options.exe_path = QCoreApplication::applicationFilePath();
    if (m_options.base_url.isEmpty())
        m_options.base_url = appenv::base_url();
    if (m_options.product.isEmpty())
        m_options.product = appenv::APP_CODE;
    if (m_options.current_version.isEmpty())
        m_options.current_version = appenv::APP_VERSION;
    if (!m_options.launch)
        m_options.launch = &restart_detached;
    if (!m_options.end_process)
        m_options.end_process = [] {
            // _Exit() runs no destructors or atexit handlers and need not flush stdio, so open
            // output streams are flushed first.
            std::fflush(nullptr);
            std::_Exit(0);
        };
    connect(this, &UpdateInstaller::update_ready, this, &UpdateInstaller::_ready);
    m_apply.setInterval(m_options.apply_interval_ms);
    connect(&m_apply, &QTimer::timeout, this,
            [this] { logging::guarded([this] { _try_apply(); }); });
    if (m_options.enabled)
        m_apply.start();
}

UpdateInstaller::~UpdateInstaller() = default;

// Examples: "vurn" becomes "vurn.new"; on Windows "vurn.exe" with an offered "setup.msi" becomes
// "vurn.new.msi". The offered extension must survive because is_package() later tells a package
// from a program file by it.
QString UpdateInstaller::_new_path(const QString& exe_path, const QString& file_name,
                                   bool windows) {
    const QFileInfo exe(exe_path);
    if (!windows)
        return exe.absoluteFilePath() + QStringLiteral(".new");
    QString extension = QFileInfo(file_name).suffix();
    extension = extension.isEmpty() ? QStringLiteral(".exe") : QLatin1Char('.') + extension;
    return exe.absoluteDir().filePath(exe.completeBaseName() + QStringLiteral(".new") + extension);
}

Verdict UpdateInstaller::_check(const QJsonObject& record,
                                const std::optional<QString>& path) const {
    return check_update(m_options.product, m_options.current_version, record, path,
                        m_options.base_url, m_options.public_key);
}

void UpdateInstaller::_download(const QJsonObject& update) {
    // An offer that comes while another is downloading or waiting is dropped, not queued; it has
    // to be offered again.
    if (!m_options.enabled || m_busy || m_pending ||
        update.value(QStringLiteral("download_url")).toString().isEmpty())
        return;
    const Verdict pre = _check(update, std::nullopt);
    if (!pre.ok) {
        _refuse(update, pre.reason);
        return;
    }
    m_busy = true;
    // The worker gets its own copy of the options and never touches this object, which may be
    // destroyed while the download runs.
    const InstallerOptions o = m_options;
#ifdef Q_OS_WIN
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    const QString path =
        _new_path(o.exe_path, update.value(QStringLiteral("file_name")).toString(), windows);
    // Lets the two callbacks notice that the installer has gone.
    QPointer<UpdateInstaller> self(this);
    workers::run_async(
        [o, update, path]() -> Fetched {
            download_file(update.value(QStringLiteral("download_url")).toString(), path,
                          size_cap(update));
            // download_file() cleans up after its own failures, so it stands outside the try. From
            // here on the file exists, and an exception in the check must not leave it behind
            // unchecked.
            try {
                const Verdict verdict = check_update(o.product, o.current_version, update, path,
                                                     o.base_url, o.public_key);
                if (!verdict.ok)
                    QFile::remove(path);
                return {path, verdict};
            } catch (...) {
                QFile::remove(path);
                throw;
            }
        },
        [self, update](Fetched fetched) {
            if (!self)
                return;
            // Cleared before the signal: _ready() then sets m_pending, which takes over in
            // blocking further downloads.
            self->m_busy = false;
            if (!fetched.verdict.ok)
                self->_refuse(update, fetched.verdict.reason);
            else
                Q_EMIT self->update_ready(update, fetched.path);
        },
        [self](std::exception_ptr error) {
            if (!self)
                return;
            self->m_busy = false;
            qCWarning(lcRelease).noquote()
                << QStringLiteral("Сваляне на новата версия: %1").arg(logging::describe(error));
        });
}

void UpdateInstaller::_ready(const QJsonObject& record, const QString& path) {
    m_pending.emplace(record, path);
    qCInfo(lcRelease).noquote()
        << QStringLiteral("Новата версия %1 е свалена").arg(version_of(record));
    _try_apply();
}

// Without an is_quiet hook the program counts as busy, and the update stays pending.
void UpdateInstaller::_try_apply() {
    // No session is ever cut off by an update.
    if (!m_pending || !m_hooks.is_quiet || !m_hooks.is_quiet())
        return;
    // Emptying m_pending first makes this the only attempt for this download: a nested call finds
    // nothing to apply, and after a failure below a new offer can be downloaded.
    const auto [record, path] = *std::exchange(m_pending, std::nullopt);
    // The file may have changed since it was checked.
    Verdict verdict;
    try {
        verdict = _check(record, path);
    } catch (const std::exception& e) {
        // An exception becomes the reason of a failed verdict, so the file is removed and refused
        // like one that did not pass.
        verdict = {false, QString::fromUtf8(e.what())};
    }
    if (!verdict.ok) {
        QFile::remove(path);
        _refuse(record, verdict.reason);
        return;
    }
    const QString version = version_of(record);
    const QString exe = m_options.exe_path;
    QString failure;
#if defined(_WIN32)
    if (is_package(path)) {
        // The installer takes over from here: it replaces this program, which must be gone.
        if (open_package(path, &failure)) {
            // Sessions end only once the package has opened; if the shell refuses, this program
            // carries on with them untouched.
            if (m_hooks.before_restart)
                m_hooks.before_restart();
            qCInfo(lcRelease).noquote()
                << QStringLiteral("Пуснат е инсталаторът на версия %1; тази спира").arg(version);
            m_options.end_process();
            return;
        }
        QFile::remove(path);
        qCWarning(lcRelease).noquote()
            << QStringLiteral("Смяната с новата версия не успя (%1) — продължаваме с %2")
                   .arg(failure, m_options.current_version);
        return;
    }
#endif
    // The swap must precede the launch, since exe names the new program only afterwards.
    if (put_in_place(path, exe, &failure)) {
        if (m_hooks.notify)
            m_hooks.notify(appenv::APP_NAME, i18n::tr("Обновено до версия {v}.", {{"v", version}}));
        if (m_hooks.before_restart)
            m_hooks.before_restart();
        // If the launch fails, this process keeps running the old code although exe is already the
        // new file, which the next start will use.
        if (m_options.launch(exe,
                             {QStringLiteral("--background"), QStringLiteral("--after-update")},
                             &failure)) {
            qCInfo(lcRelease).noquote()
                << QStringLiteral("Пусната е версия %1; тази спира").arg(version);
            // The default does not return; the return below serves a supplied end_process that
            // does.
            m_options.end_process();
            return;
        }
    } else {
        QFile::remove(path);
    }
    // Reached after a failed swap as well as a failed launch; failure carries the reason of
    // whichever it was.
    qCWarning(lcRelease).noquote()
        << QStringLiteral("Смяната с новата версия не успя (%1) — продължаваме с %2")
               .arg(failure, m_options.current_version);
}

void UpdateInstaller::_refuse(const QJsonObject& record, const QString& reason) {
    // The usual answer when the program is up to date, so it is neither logged nor signalled.
    if (reason == QLatin1String("not_newer"))
        return;
    const QString version = version_of(record);
    // insertion fails for a pair already seen: version 1.2 refused twice for bad_signature is
    // reported once, but a later size_mismatch for 1.2 is reported again.
    if (!m_refused.emplace(version, reason).second)
        return;
    qCCritical(lcRelease).noquote()
        << QStringLiteral("Новата версия %1 е отказана: %2 (url=%3)")
               .arg(version, reason, record.value(QStringLiteral("download_url")).toString());
    if (told_to_user(reason) && m_hooks.notify)
        m_hooks.notify(appenv::APP_NAME,
                       i18n::tr("Новата версия не е подписана — не е инсталирана."));
    Q_EMIT refused(version, reason);
}

} // namespace release

#pragma once
// Downloads an offered update beside the running program file, checks it, waits until no session
// is active, puts it in place of the running file and starts it. Lives on the GUI thread; each
// download runs on a background job of its own.

#include "app/appenv.h"
#include "release/release.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>
#include <set>
#include <utility>

namespace release {

// A pending update waits this long between attempts to apply it.
inline constexpr int APPLY_INTERVAL_MS = 30000;
// The notice of an applied or refused update stays this long.
inline constexpr int NOTICE_MS = 4000;

// What the creator supplies.
struct InstallerHooks {
    std::function<bool()> is_quiet;                             // no session is active
    std::function<void(const QString&, const QString&)> notify; // title, text
    std::function<void()> before_restart;                       // ends every session
};

struct InstallerOptions {
    // Only the packaged single-file program updates itself.
    bool enabled = appenv::FROZEN && SELF_UPDATE;
    QString exe_path;        // the running program file; empty: the application's
    QString base_url;        // the service; empty: the program's base URL
    QString product;         // empty: the program's own product code
    QString current_version; // empty: the program's version
    QString public_key = RELEASE_PUBLIC_KEY;
    int apply_interval_ms = APPLY_INTERVAL_MS;
    // Starts the replaced program file detached; default: restart_detached().
    std::function<bool(const QString& program, const QStringList& args, QString* error)> launch;
    // Ends this process once the new one runs; default: flush the log and exit with 0.
    std::function<void()> end_process;
};

class UpdateInstaller : public QObject {
    Q_OBJECT
public:
    UpdateInstaller(InstallerHooks hooks, InstallerOptions options = {}, QObject* parent = nullptr);
    ~UpdateInstaller() override;

    bool enabled() const { return m_options.enabled; }
    bool busy() const { return m_busy; }
    bool pending() const { return m_pending.has_value(); }
    const InstallerOptions& options() const { return m_options; }

    // An offered update record: checked, then downloaded in the background.
    void _download(const QJsonObject& update);
    // Applies a pending update when no session is active; runs on a timer and after a download.
    void _try_apply();

    // Where the download goes: beside the running file, on the same disk.
    static QString _new_path(const QString& exe_path, const QString& file_name, bool windows);

Q_SIGNALS:
    // A checked download, handed over to the GUI thread.
    void update_ready(const QJsonObject& record, const QString& path);
    // A refusal reported (once per version and reason).
    void refused(const QString& version, const QString& reason);

private:
    void _ready(const QJsonObject& record, const QString& path);
    void _refuse(const QJsonObject& record, const QString& reason);
    Verdict _check(const QJsonObject& record, const std::optional<QString>& path) const;

    InstallerHooks m_hooks;
    InstallerOptions m_options;
    QTimer m_apply;
    bool m_busy = false;
    std::optional<std::pair<QJsonObject, QString>> m_pending;
    std::set<std::pair<QString, QString>> m_refused;
};

// The environment a restarted program gets: this one without what ties a process to its
// parent's loader and plugin folders.
QStringList restart_environment(const QStringList& environment);
// Starts `program` with `args` as a process of its own: detached, no inherited descriptors apart
// from the standard three, the environment above. False with `error` set when it did not start.
bool restart_detached(const QString& program, const QStringList& args, QString* error);
// Puts the checked new program file `fresh` in place of the running one, `exe`, so that the file
// of that name is always either the old or the new program. False with `error` set when it
// failed; `exe` is then still the old program.
bool put_in_place(const QString& fresh, const QString& exe, QString* error);
#if defined(_WIN32)
// Whether a checked download is an installer package (anything but an ".exe"): the system's
// handler for its kind installs it; the program does not put it in place itself.
bool is_package(const QString& path);
// Opens the package with the system's handler for its kind. False with `error` set when the
// shell refused.
bool open_package(const QString& path, QString* error);
#endif

} // namespace release

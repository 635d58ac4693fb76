#pragma once
// The program's working parts without any window: the one service client, device, account and
// session registry, started and ended in their order. The controller, quick support and the
// headless harness each own one, so the wiring they run is the same. Lives on the GUI thread.

#include "service/device.h"
#include "session/session.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class Account;
class Api;

namespace shell {

struct ProgramOptions {
    DeviceTiming device;
    SessionOptions sessions;
};

class Program : public QObject {
    Q_OBJECT
public:
    // Time for the goodbyes of ending sessions to leave before the parts go.
    static constexpr int QUIT_GRACE_MS = 1200;
    // How long the end waits for service calls still in flight (a poll blocked on a dead service
    // must not hold the program open).
    static constexpr int JOBS_WAIT_MS = 2500;

    // Creates the client (for appenv::base_url()), the device, the account and the registry, in
    // this order; nothing runs until start().
    explicit Program(ProgramOptions options = {}, QObject* parent = nullptr);
    ~Program() override;

    // Valid until the end that quit() runs; the registry until then as well.
    Api& api() const { return *m_api; }
    Device& device() const { return *m_device; }
    Account& account() const { return *m_account; }
    Sessions& sessions() const { return *m_sessions; }

    // Starts the network thread, then the device, then the account.
    void start();
    // Ends every session (each sends its goodbye), gives them QUIT_GRACE_MS, releases the
    // registry, account and device while the network thread still runs, stops the network loop
    // once their teardown there is done and the service calls have returned, then calls `done`.
    // Only the first call counts.
    void quit(std::function<void()> done);
    bool quitting() const { return m_quitting; }
    // The end is complete: the parts are gone and the network loop stopped.
    bool stopped() const { return m_stopped; }

Q_SIGNALS:
    // Relayed from the device: it has its code.
    void ready();
    // The end is about to release the parts: whatever reads them (windows) goes now.
    void releasing();

private:
    void _release();
    void _drain(int passes);
    void _wait_jobs();
    void _stopped();

    std::unique_ptr<Api> m_api;
    std::unique_ptr<Device> m_device;
    std::unique_ptr<Account> m_account;
    std::unique_ptr<Sessions> m_sessions;
    bool m_started = false;
    bool m_quitting = false;
    bool m_stopped = false;
    std::function<void()> m_done;
    QTimer m_jobs;
    int m_jobs_waited_ms = 0;
};

// An approval question's answer, given to its session: accepted with a choice approves, with
// control for "control"; anything else refuses, "rejected" while the countdown still ran
// (`left` 0 or more) and "timeout" once it ran out. An ended or gone session is left alone.
void answer(HostSession* session, bool accepted, const std::optional<QString>& choice, int left);

} // namespace shell

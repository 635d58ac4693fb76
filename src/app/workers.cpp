#include "app/workers.h"

#include "app/logging.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

Q_LOGGING_CATEGORY(lcWorkers, "workers")

namespace workers {

namespace {

// Relays of the jobs in flight, their owner; touched on the GUI thread only. Never destroyed, so
// that a job still running at exit finds its relay.
std::set<detail::Relay*>& alive() {
    static auto* relays = new std::set<detail::Relay*>;
    return *relays;
}

void retire(detail::Relay* relay) {
    alive().erase(relay);
    relay->deleteLater();
}

// Job threads between their decision to report and the end of that report. Never destroyed: a
// job may end after the process's statics.
struct Exit {
    std::mutex lock;
    std::condition_variable idle;
    bool closed = false;
    int reporting = 0;
};

Exit& exit_state() {
    static auto* state = new Exit;
    return *state;
}

} // namespace

namespace detail {

void start_job(std::function<std::any()> fn, std::function<void(std::any&)> on_done,
               ErrorFn on_error) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        throw std::runtime_error("run_async само от главната нишка");

    static const bool closing_registered = [] {
        qAddPostRoutine(close);
        return true;
    }();
    (void)closing_registered;

    auto* relay = new detail::Relay(std::move(on_done), std::move(on_error));
    alive().insert(relay);

    std::thread([relay, fn = std::move(fn)]() mutable {
        std::any value;
        std::exception_ptr error;
        try {
            value = fn();
        } catch (...) {
            error = std::current_exception();
        }
        // The job's captures go before the report: once it is out, the GUI thread may free
        // what they point to.
        fn = nullptr;
        Exit& exit = exit_state();
        {
            std::lock_guard guard(exit.lock);
            if (exit.closed)
                return; // nobody is left to deliver to
            ++exit.reporting;
        }
        relay->report(std::move(value), std::move(error));
        {
            std::lock_guard guard(exit.lock);
            --exit.reporting;
        }
        exit.idle.notify_all();
    }).detach();
}

Relay::Relay(std::function<void(std::any&)> on_done, ErrorFn on_error)
    : m_on_done(std::move(on_done)), m_on_error(std::move(on_error)) {}

void Relay::report(std::any value, std::exception_ptr error) {
    {
        std::lock_guard guard(m_lock);
        m_value = std::move(value);
        m_error = std::move(error);
    }
    // Only the relay's address crosses: a connection's slot holding the callables could be let
    // go last by this thread, and their captures would then die here.
    QMetaObject::invokeMethod(
        this, [this] { deliver(); }, Qt::QueuedConnection);
}

void Relay::deliver() {
    std::any value;
    std::exception_ptr error;
    {
        std::lock_guard guard(m_lock);
        value = std::move(m_value);
        error = std::move(m_error);
    }
    // Out of the relay first: a callback may run an event loop that deletes it.
    auto on_done = std::move(m_on_done);
    auto on_error = std::move(m_on_error);
    retire(this);
    if (!error) {
        if (on_done)
            logging::guarded([&] { on_done(value); });
    } else if (on_error)
        logging::guarded([&] { on_error(error); });
    else
        qCWarning(lcWorkers).noquote() << QStringLiteral("run_async:") << logging::describe(error);
}

} // namespace detail

int in_flight() {
    return static_cast<int>(alive().size());
}

void close() {
    Exit& exit = exit_state();
    std::unique_lock guard(exit.lock);
    exit.closed = true;
    exit.idle.wait_for(guard, std::chrono::seconds(2), [&] { return exit.reporting == 0; });
}

} // namespace workers

#include "app/workers.h"

#include "app/logging.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <memory>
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

} // namespace

namespace detail {

void start_job(std::function<std::any()> fn, std::function<void(std::any&)> on_done,
               ErrorFn on_error) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        throw std::runtime_error("run_async само от главната нишка");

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
        relay->report(std::move(value), std::move(error));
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

} // namespace workers

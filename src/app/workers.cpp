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

    static const bool registered = [] {
        qRegisterMetaType<std::any>("std::any");
        qRegisterMetaType<std::exception_ptr>("std::exception_ptr");
        return true;
    }();
    (void)registered;

    auto* relay = new detail::Relay;
    alive().insert(relay);
    QObject::connect(relay, &detail::Relay::done, relay,
                     [relay, on_done = std::move(on_done)](std::any value) {
                         retire(relay);
                         if (on_done)
                             logging::guarded([&] { on_done(value); });
                     });
    QObject::connect(relay, &detail::Relay::failed, relay,
                     [relay, on_error = std::move(on_error)](std::exception_ptr error) {
                         retire(relay);
                         if (on_error)
                             logging::guarded([&] { on_error(error); });
                         else
                             qCWarning(lcWorkers).noquote()
                                 << QStringLiteral("run_async:") << logging::describe(error);
                     });

    std::thread([relay, fn = std::move(fn)]() mutable {
        std::any value;
        try {
            value = fn();
        } catch (...) {
            Q_EMIT relay->failed(std::current_exception());
            return;
        }
        Q_EMIT relay->done(std::move(value));
    }).detach();
}

} // namespace detail

int in_flight() {
    return static_cast<int>(alive().size());
}

} // namespace workers

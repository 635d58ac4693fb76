#pragma once
// The network thread "vurn-aio": one QThread whose event loop (Qt's GLib dispatcher, so that
// GLib-based libraries attach to the same context; on Windows, where Qt has none, a GLib loop
// that runs Qt's dispatcher inside it) runs every WebRTC operation, the push socket and all file
// work. Other threads reach it only through call() and soon().

#include "app/logging.h"

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

class QThread;
typedef struct _GMainContext GMainContext;

namespace aio {

// Starts the thread unless it runs; returns once its loop exists. Throws std::runtime_error
// when the thread's dispatcher is not GLib's (QT_NO_GLIB set), since nothing GLib-based would
// ever run then.
void start();
// Object living on the network thread: the context for its timers and queued calls. Starts the
// thread first if needed.
QObject* loop();
QThread* thread();
// The GLib main context that the network thread iterates (its thread-default context).
GMainContext* main_context();
// Asks the loop to stop, from any thread; neither waits nor drops pending work.
void stop();
// Stops the loop and waits for the thread (at most 2 s); from the GUI thread, before the
// application object goes. Runs by itself first thing in QCoreApplication's destructor, but a
// QApplication's own destructor runs before that, while the thread may still pass an event
// through the application's notify().
void shutdown();

// Reported to `error` for a task cancelled through its future.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
};

using ErrorFn = std::function<void(std::exception_ptr)>;
template <class R> struct DoneFn { using type = std::function<void(R)>; };
template <> struct DoneFn<void> { using type = std::function<void()>; };

namespace detail {
void post(std::function<void()> fn);
void failed(std::exception_ptr error, const ErrorFn& on_error);
} // namespace detail

// Runs `fn` on the network thread, after everything submitted before it.
void soon(std::function<void()> fn);

// Runs `task` on the network thread. `done(result)` or `error(exception)` follow there, so pass
// only thread-safe callables (as a rule, emitting a signal of a GUI-thread object). A failure
// without `error` is logged as "aio: " and its text. Cancelling the future before the task ends
// reports Cancelled to `error`. The future reports last: by then `done` or `error` has run and
// the task and both callables are gone, so a waiter may free whatever they captured.
template <class F, class R = std::invoke_result_t<F>>
QFuture<R> call(F task, typename DoneFn<R>::type done = {}, ErrorFn error = {}) {
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    detail::post([promise, task = std::optional<F>(std::move(task)), done = std::move(done),
                  error = std::move(error)]() mutable {
        std::exception_ptr failure;
        if constexpr (std::is_void_v<R>) {
            if (!promise->isCanceled()) {
                try {
                    (*task)();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            task.reset();
            if (!failure && promise->isCanceled())
                failure = std::make_exception_ptr(Cancelled());
            if (failure)
                detail::failed(failure, error);
            else if (done)
                logging::guarded(done);
            done = nullptr;
            error = nullptr;
            if (failure)
                promise->setException(failure);
        } else {
            std::optional<R> result;
            if (!promise->isCanceled()) {
                try {
                    result.emplace((*task)());
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            task.reset();
            if (!failure && promise->isCanceled())
                failure = std::make_exception_ptr(Cancelled());
            if (failure)
                detail::failed(failure, error);
            else if (done)
                logging::guarded([&] { done(*result); });
            done = nullptr;
            error = nullptr;
            if (failure)
                promise->setException(failure);
            else
                promise->addResult(std::move(*result));
        }
        promise->finish();
    });
    return future;
}

} // namespace aio

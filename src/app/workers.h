#pragma once
// Background jobs: one blocking call (as a rule one HTTPS request) on a short-lived thread, its
// result or error delivered back on the GUI thread.

#include <QObject>

#include <any>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace workers {

using ErrorFn = std::function<void(std::exception_ptr)>;

namespace detail {

// Carries one job's outcome from its thread to the GUI thread. The set of jobs in flight owns it
// until it has reported, so it cannot go while the job's thread may still emit through it. The
// outcome waits behind a std::mutex and the signal carries nothing: copies made inside Qt's event
// queue are ordered by futexes that ThreadSanitizer cannot see.
class Relay : public QObject {
    Q_OBJECT
public:
    // GUI thread; the callables stay here, so they are only ever run and destroyed there.
    Relay(std::function<void(std::any&)> on_done, ErrorFn on_error);
    // Job thread: keeps the outcome and asks the GUI thread to deliver it.
    void report(std::any value, std::exception_ptr error);

private:
    void deliver();

    std::function<void(std::any&)> m_on_done;
    ErrorFn m_on_error;
    std::mutex m_lock;
    std::any m_value;
    std::exception_ptr m_error;
};
void start_job(std::function<std::any()> fn, std::function<void(std::any&)> on_done,
               ErrorFn on_error);
template <class R> struct DoneFn { using type = std::function<void(R)>; };
template <> struct DoneFn<void> { using type = std::function<void()>; };
} // namespace detail

// Runs `fn()` on a new thread. If it returns, `on_done(result)` runs on the GUI thread (for a
// void function `on_done()`); if it throws, `on_error(exception)` runs there. Both optional.
// Only the GUI thread may call it: from any other thread it throws std::runtime_error
// "run_async само от главната нишка" and starts nothing.
template <class F, class R = std::invoke_result_t<F>>
void run_async(F fn, typename detail::DoneFn<R>::type on_done = {}, ErrorFn on_error = {}) {
    std::function<std::any()> job;
    std::function<void(std::any&)> deliver;
    if constexpr (std::is_void_v<R>) {
        job = [fn = std::move(fn)]() mutable -> std::any {
            fn();
            return {};
        };
        if (on_done)
            deliver = [on_done = std::move(on_done)](std::any&) { on_done(); };
    } else {
        job = [fn = std::move(fn)]() mutable -> std::any { return std::any(fn()); };
        if (on_done)
            deliver = [on_done = std::move(on_done)](std::any& value) {
                on_done(std::any_cast<R>(std::move(value)));
            };
    }
    detail::start_job(std::move(job), std::move(deliver), std::move(on_error));
}

// Jobs started and not yet reported back (GUI thread): what still uses the objects they call.
int in_flight();

// The application is going (GUI thread): jobs that end from now on report nothing, and this
// waits (at most 2 s) for those already reporting, whose threads are still inside Qt's event
// queue waking the GUI thread's dispatcher. Runs by itself first thing in QCoreApplication's
// destructor; a QApplication subclass calls it from its own destructor, which runs before.
void close();

} // namespace workers

/*
 * Tests workers::run_async, which runs a job on another thread and brings its result or its
 * exception to a callback on the GUI thread. The tests themselves run on the GUI thread, so
 * callbacks arrive while wait_for is waiting, and the conditions given to it watch what they
 * change. Calls from other threads are refused with an exception. Exceptions thrown by a callback,
 * or by a job without an error callback, end up in the log. The callbacks refer to the tests'
 * local variables, so a test has to wait for them before it returns.
 */
#include "app/aio.h"
#include "app/workers.h"

#include "support/test_support.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

using testing_support::LogCapture;
using testing_support::wait_for;

namespace {

QThread* gui() {
    return QCoreApplication::instance()->thread();
}

// The status is not part of the text, so getting 503 back proves that the exception object itself
// arrived.
struct ServiceDown : std::runtime_error {
    int status;
    explicit ServiceDown(int s) : std::runtime_error("service down"), status(s) {}
};

TEST(RunAsync, ResultAndErrorArriveOnTheGuiThread) {
    // Atomic because the job writes it on its own thread; the plain variables beside it are
    // written by callbacks on the GUI thread.
    std::atomic<QThread*> job_thread{nullptr};
    QThread* done_thread = nullptr;
    QString result;
    workers::run_async(
        [&] {
            job_thread = QThread::currentThread();
            return QStringLiteral("код 123");
        },
        [&](QString value) {
            done_thread = QThread::currentThread();
            result = value;
        });

    QThread* error_thread = nullptr;
    int status = 0;
    // The empty second argument leaves out the result callback, so the error callback is the
    // third.
    workers::run_async([]() -> int { throw ServiceDown(503); }, {},
                       [&](std::exception_ptr e) {
                           error_thread = QThread::currentThread();
                           try {
                               std::rethrow_exception(e);
                           } catch (const ServiceDown& down) {
                               status = down.status;
                           }
                       });

    ASSERT_TRUE(wait_for([&] { return done_thread && error_thread; }));
    EXPECT_EQ(result, QStringLiteral("код 123"));
    EXPECT_NE(job_thread.load(), gui());
    EXPECT_EQ(done_thread, gui());
    EXPECT_EQ(error_thread, gui());
    EXPECT_EQ(status, 503) << "the job's own exception, not a copy of its text";
}

// From the network thread and from a job's own thread it refuses at once and starts nothing.
TEST(RunAsync, RefusedOffTheGuiThread) {
    std::atomic<int> started{0};
    // Turns the outcome into text, so that each thread can hand it back for comparison; "accepted"
    // would mean that the call was let through.
    auto attempt = [&started]() -> std::string {
        try {
            workers::run_async([&started] { started.fetch_add(1); });
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "accepted";
    };

    QFuture<std::string> from_network = aio::call(attempt);
    from_network.waitForFinished();
    EXPECT_EQ(from_network.result(), "run_async само от главната нишка");

    std::string from_job;
    // The outer call is allowed and its job makes the forbidden one, whose refusal comes back as
    // an ordinary result.
    workers::run_async([&] { return attempt(); }, [&](std::string text) { from_job = text; });
    ASSERT_TRUE(wait_for([&] { return !from_job.empty(); }));
    EXPECT_EQ(from_job, "run_async само от главната нишка");

    std::string from_thread;
    std::thread([&] { from_thread = attempt(); }).join();
    EXPECT_EQ(from_thread, "run_async само от главната нишка");

    // The condition cannot become true, so this just lets 100 ms pass, in which a job started in
    // spite of the refusal would raise the count.
    wait_for([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(started.load(), 0);
}

TEST(RunAsync, AbsentResultStillCallsOnDone) {
    bool void_done = false;
    workers::run_async([] {}, [&] { void_done = true; });
    bool optional_done = false;
    // Starts with a value, so finding it empty afterwards shows that the callback really passed on
    // the absent result.
    std::optional<int> got = 5;
    workers::run_async([] { return std::optional<int>(); },
                       [&](std::optional<int> value) {
                           got = value;
                           optional_done = true;
                       });
    ASSERT_TRUE(wait_for([&] { return void_done && optional_done; }));
    EXPECT_FALSE(got.has_value());
}

TEST(RunAsync, EveryJobReportsOnceAndAThrowingCallbackIsLogged) {
    LogCapture log;
    // A plain int is enough: the callbacks that raise it run on the one GUI thread.
    int delivered = 0;
    for (int i = 0; i < 40; ++i)
        workers::run_async([i] { return i; }, [&](int) { ++delivered; });
    workers::run_async([] { return 1; }, [](int) { throw std::logic_error("handler broke"); });
    workers::run_async([]() -> int { throw std::runtime_error("nobody listens"); });
    // The jobs may finish in any order, so the wait covers the 40 results and both log lines
    // together.
    ASSERT_TRUE(wait_for([&] {
        return delivered == 40 && log.count(QStringLiteral("handler broke")) == 1 &&
               log.count(QStringLiteral("nobody listens")) == 1;
    }));
    // Leaves time for a second delivery, which would push the count above 40 or log the failure
    // twice.
    wait_for([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(delivered, 40);
    EXPECT_EQ(log.count(QStringLiteral("Необработена грешка: std::logic_error: handler broke")), 1);
}

} // namespace

/*
 * Checks the network thread behind aio: it starts once, runs tasks and callbacks in order, reports
 * results, failures and cancellation, and serves both GLib and Qt timers. The tests post work from
 * their own thread and wait on a semaphore or a future before they read what the callbacks wrote
 * to plain locals; that wait is what orders the two threads. Where the outcome depends on timing,
 * a posted callback first blocks the loop on a gate, so that the test can cancel or store a future
 * before the queued task is reached.
 */
#include "app/aio.h"

#include "support/test_support.h"

#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

using testing_support::LogCapture;
using testing_support::wait_for;

namespace {

// Names the calling thread, so it has to run inside a task to tell the network thread's name.
// Linux allows 16 bytes with the terminator, so 32 are ample.
std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(Aio, StartsOneNamedThreadOnce) {
    aio::start();
    QThread* first = aio::thread();
    // A second start must leave the running thread in place: the pointer taken before it still has
    // to match.
    aio::start();
    EXPECT_EQ(aio::thread(), first);
    EXPECT_NE(first, QThread::currentThread());
    EXPECT_TRUE(first->isRunning());

    QFuture<std::string> name = aio::call([] { return thread_name(); });
    name.waitForFinished();
    EXPECT_EQ(name.result(), "vurn-aio");
    EXPECT_EQ(aio::loop()->thread(), first);
}

// Asking for the loop is enough to start the thread; no start call comes first here. In a full run
// an earlier test may have started it already.
TEST(Aio, LoopBeforeStartStartsTheThread) {
    QObject* loop = aio::loop();
    ASSERT_NE(loop, nullptr);
    EXPECT_TRUE(aio::thread()->isRunning());
    EXPECT_EQ(loop->thread(), aio::thread());
}

TEST(Aio, DoneRunsOnTheNetworkThreadWithTheResult) {
    QSemaphore finished;
    QThread* done_thread = nullptr;
    int value = 0;
    // The locals are captured by reference, so the test must not return before `done` has released
    // the semaphore.
    aio::call([] { return 6 * 7; },
              [&](int result) {
                  value = result;
                  done_thread = QThread::currentThread();
                  finished.release();
              });
    ASSERT_TRUE(finished.tryAcquire(1, 5000));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(done_thread, aio::thread());

    QSemaphore void_done;
    // A task without a result takes a `done` without parameters.
    aio::call([] {}, [&] { void_done.release(); });
    EXPECT_TRUE(void_done.tryAcquire(1, 5000));
}

struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

TEST(Aio, FailureGoesToErrorOrOneWarning) {
    LogCapture log;
    QSemaphore reported;
    std::exception_ptr seen;
    // With an error handler the exception goes there, and no warning is logged for it.
    aio::call([]() -> int { throw Boom(); }, {},
              [&](std::exception_ptr e) {
                  seen = e;
                  reported.release();
              });
    ASSERT_TRUE(reported.tryAcquire(1, 5000));
    EXPECT_THROW(std::rethrow_exception(seen), Boom);
    EXPECT_EQ(log.count(QStringLiteral("aio: boom")), 0);

    // Without a handler the future still rethrows the exception, and exactly one warning goes to
    // the log.
    QFuture<void> unhandled = aio::call([] { throw Boom(); });
    EXPECT_THROW(unhandled.waitForFinished(), Boom);
    // The warning comes before the future's end.
    EXPECT_EQ(log.count(QStringLiteral("WARNING aio: aio: boom")), 1);
}

// Counts its copies that go on the network thread, before and after the future has reported: a
// waiter released by then may already have freed what a capture points to.
struct Witness {
    // Shared by every copy of one Witness, so the counts outlive the copies. The counters are
    // atomic because the network thread adds to them while the test thread reads.
    struct Seen {
        QFuture<void> future;
        std::atomic<int> before{0};
        std::atomic<int> after{0};
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    bool live = true;
    Witness() = default;
    Witness(const Witness&) = default;
    // Copies the pointer instead of moving it, so the source stays valid, and marks the source
    // dead: a capture handed on by moves counts once, where it finally goes.
    Witness(Witness&& other) noexcept : seen(other.seen) { other.live = false; }
    Witness& operator=(const Witness&) = delete;
    ~Witness() {
        // Copies destroyed on the test thread, the original among them, are not counted.
        if (live && QThread::currentThread() == aio::thread())
            (seen->future.isFinished() ? seen->after : seen->before).fetch_add(1);
    }
};

// Runs the same check for a task that returns, one that throws and one cancelled before it starts,
// since each may release its captures on a different path.
TEST(Aio, CapturesGoBeforeTheFutureReports) {
    enum class End { Done, Failed, Cancelled };
    for (const End end : {End::Done, End::Failed, End::Cancelled}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::binary_semaphore gate{0};
        aio::soon([&] { gate.acquire(); }); // holds the loop until the future is stored
        Witness witness;
        Witness::Seen& seen = *witness.seen;
        // Each of the three callables carries its own copy of the witness. The future must be
        // stored before the gate opens, because the destructors on the network thread read it.
        seen.future = aio::call(
            [in_task = witness, end] {
                if (end == End::Failed)
                    throw Boom();
            },
            [in_done = witness] {}, [in_error = witness](std::exception_ptr) {});
        if (end == End::Cancelled)
            seen.future.cancel();
        gate.release();
        try {
            seen.future.waitForFinished();
        } catch (const std::exception&) { // how each one ends is checked above
        }
        // The task, `done` and `error` each went there, all before the end.
        EXPECT_GE(seen.before.load(), 3);
        EXPECT_EQ(seen.after.load(), 0);
    }
}

TEST(Aio, CancelledBeforeItRunsNeverRuns) {
    QSemaphore gate;
    // Without this the task could run before cancel is called.
    aio::soon([&] { gate.acquire(); }); // holds the loop
    std::atomic<bool> ran{false};
    QSemaphore reported;
    std::exception_ptr seen;
    QFuture<int> later = aio::call(
        [&] {
            ran = true;
            return 1;
        },
        [&](int) { reported.release(); },
        [&](std::exception_ptr e) {
            seen = e;
            reported.release();
        });
    later.cancel();
    gate.release();
    ASSERT_TRUE(reported.tryAcquire(1, 5000));
    EXPECT_FALSE(ran);
    // Cancellation reaches the error handler as an exception of its own type.
    EXPECT_THROW(std::rethrow_exception(seen), aio::Cancelled);
    EXPECT_TRUE(later.isCanceled());
}

TEST(Aio, SoonKeepsCallOrderAndSurvivesAThrow) {
    LogCapture log;
    std::vector<int> order;
    for (int i = 0; i < 500; ++i) {
        // Posted just before callback 250, so 0 to 249 run ahead of the throw and 250 to 499 after
        // it; all 500 must still arrive.
        if (i == 250)
            aio::soon([] { throw std::runtime_error("bad callback"); });
        aio::soon([&order, i] { order.push_back(i); });
    }
    // Queued behind everything posted above, so once it finishes the vector is complete and no
    // longer written to.
    aio::call([] {}).waitForFinished();
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_EQ(log.count(QStringLiteral("Необработена грешка: std::runtime_error: bad callback")),
              1);
}

TEST(Aio, SoonFromManyThreadsRunsEveryCallOnce) {
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                aio::soon([&] { total.fetch_add(1); });
        });
    // All posts are made once the threads are joined; only then does the empty call below mark the
    // end of the queue.
    for (auto& t : threads)
        t.join();
    aio::call([] {}).waitForFinished();
    // 8 threads with 200 calls each: a lost call gives less, a repeated one more.
    EXPECT_EQ(total.load(), 1600);
}

gboolean on_glib_timeout(gpointer data) {
    auto* fired_on = static_cast<std::atomic<QThread*>*>(data);
    fired_on->store(QThread::currentThread());
    // Removing the source makes it fire once; a repeat would write to the test's local after it is
    // gone.
    return G_SOURCE_REMOVE;
}

// GLib-based libraries (libnice) attach their sources to this context; they must run there.
TEST(Aio, GlibSourcesOfItsContextRunOnTheNetworkThread) {
    GMainContext* context = aio::main_context();
    ASSERT_NE(context, nullptr);
    // A context of its own: sources on the default one would run in whichever thread iterates
    // that.
    EXPECT_NE(context, g_main_context_default());
    std::atomic<QThread*> fired_on{nullptr};
    GSource* source = g_timeout_source_new(5);
    g_source_set_callback(source, on_glib_timeout, &fired_on, nullptr);
    g_source_attach(source, context);
    // The context holds its own reference once the source is attached.
    g_source_unref(source);
    ASSERT_TRUE(wait_for([&] { return fired_on.load() != nullptr; }));
    EXPECT_EQ(fired_on.load(), aio::thread());
}

TEST(Aio, QtTimersOfTheLoopRunThere) {
    QSemaphore fired;
    QThread* timer_thread = nullptr;
    // The timer is set up from inside the loop, with the loop object as its context, so its
    // callback belongs to that thread.
    aio::soon([&] {
        QTimer::singleShot(5, aio::loop(), [&] {
            timer_thread = QThread::currentThread();
            fired.release();
        });
    });
    ASSERT_TRUE(fired.tryAcquire(1, 5000));
    EXPECT_EQ(timer_thread, aio::thread());
}

} // namespace

#include "app/aio.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <glib.h>
#include <openssl/crypto.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <deque>
#include <mutex>
#include <semaphore>

Q_LOGGING_CATEGORY(lcAio, "aio")

namespace aio {

namespace {

// The loop's context object. Posted work waits in its own queue behind a std::mutex and each
// queued call takes one task: the task then passes between threads under a lock that every tool
// sees (ThreadSanitizer knows nothing of the futexes inside Qt's event queue), and the call itself
// carries nothing. Calls run in the order they were queued, so tasks keep theirs.
class Loop : public QObject {
    Q_OBJECT
public:
    void push(std::function<void()> fn) {
        {
            std::lock_guard guard(m_lock);
            m_tasks.push_back(std::move(fn));
        }
        QMetaObject::invokeMethod(this, "run_next", Qt::QueuedConnection);
    }

public Q_SLOTS:
    void run_next() {
        std::function<void()> fn;
        {
            std::lock_guard guard(m_lock);
            if (m_tasks.empty())
                return;
            fn = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        fn();
    }

private:
    std::mutex m_lock;
    std::deque<std::function<void()>> m_tasks;
};

#if defined(_WIN32)
// Qt has no GLib dispatcher on Windows, so the thread runs a GLib loop of its own and Qt's
// dispatcher inside it: this source wakes on the thread's window messages (how Qt's timers,
// socket notifiers and posted events arrive) and lets Qt process them.
struct QtMessages {
    GSource source;
    GPollFD messages;
    QAbstractEventDispatcher* dispatcher;
};

gboolean qt_prepare(GSource*, gint* timeout) {
    *timeout = -1;
    return GetQueueStatus(QS_ALLINPUT) != 0;
}

gboolean qt_check(GSource* source) {
    auto* s = reinterpret_cast<QtMessages*>(source);
    return (s->messages.revents & G_IO_IN) || GetQueueStatus(QS_ALLINPUT) != 0;
}

gboolean qt_dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<QtMessages*>(source)->dispatcher->processEvents(QEventLoop::AllEvents);
    // Without an exec() Qt never runs deleteLater: here nothing of ours is on the stack.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_qt_messages = {qt_prepare, qt_check, qt_dispatch, nullptr, nullptr, nullptr};
#endif

class NetworkThread : public QThread {
public:
    // A std semaphore, not Qt's, for the same reason: the fields set before the release are then
    // known to be set for the thread that acquires.
    std::binary_semaphore ready{0};
    Loop* context = nullptr;
    GMainContext* glib_context = nullptr;
    bool glib_dispatcher = false;
    std::atomic<bool> stopped{false};
#if defined(_WIN32)
    std::atomic<bool> quitting{false};
#endif

    // Ends the loop, from any thread.
    void finish() {
#if defined(_WIN32)
        quitting.store(true);
        if (glib_context)
            g_main_context_wakeup(glib_context);
#else
        quit();
#endif
    }

protected:
    void run() override {
        context = new Loop;
#if defined(_WIN32)
        glib_context = g_main_context_new();
        g_main_context_push_thread_default(glib_context);
        auto* qt = reinterpret_cast<QtMessages*>(g_source_new(&g_qt_messages, sizeof(QtMessages)));
        qt->dispatcher = eventDispatcher();
        qt->messages.fd = G_WIN32_MSG_HANDLE;
        qt->messages.events = G_IO_IN;
        g_source_add_poll(&qt->source, &qt->messages);
        g_source_set_can_recurse(&qt->source, TRUE);
        g_source_attach(&qt->source, glib_context);
        glib_dispatcher = qt->dispatcher != nullptr;
        ready.release();
        while (!quitting.load())
            g_main_context_iteration(glib_context, TRUE);
        g_source_destroy(&qt->source);
        g_source_unref(&qt->source);
#else
        glib_context = g_main_context_get_thread_default();
        glib_dispatcher = eventDispatcher() && eventDispatcher()->inherits("QEventDispatcherGlib");
        ready.release();
        exec();
#endif
        // OpenSSL's per-thread state (error queue, random generators) would otherwise go in a
        // thread-local destructor that runs after wait() has returned, racing the process's exit.
        OPENSSL_thread_stop();
        // The context stays: callers may still hold it. Work posted from now on is dropped.
        stopped.store(true);
    }
};

std::mutex g_start_mutex;                      // serialises start()
std::atomic<NetworkThread*> g_thread{nullptr}; // set once the loop exists; never freed (daemon)

NetworkThread* running() {
    NetworkThread* t = g_thread.load(std::memory_order_acquire);
    if (!t) {
        start();
        t = g_thread.load(std::memory_order_acquire);
    }
    return t;
}

} // namespace

void start() {
    std::lock_guard lock(g_start_mutex);
    if (g_thread.load())
        return;
    auto* t = new NetworkThread;
    t->setObjectName(QStringLiteral("vurn-aio")); // also the system's thread name
    t->start();
    t->ready.acquire();
    if (!t->glib_dispatcher || !t->glib_context) {
        t->finish();
        t->wait();
        qCCritical(lcAio) << "Мрежовата нишка няма цикъл на GLib (QT_NO_GLIB?)";
        throw std::runtime_error("the network thread needs Qt's GLib event dispatcher");
    }
    g_thread.store(t, std::memory_order_release);
    qAddPostRoutine(shutdown);
}

QObject* loop() {
    return running()->context;
}

QThread* thread() {
    return running();
}

GMainContext* main_context() {
    return running()->glib_context;
}

void stop() {
    if (NetworkThread* t = g_thread.load())
        t->finish();
}

void shutdown() {
    // The thread is a daemon, but GLib sources and sockets owned there should be torn down before
    // the process's own statics go.
    if (NetworkThread* t = g_thread.load()) {
        t->finish();
        t->wait(2000);
    }
}

void soon(std::function<void()> fn) {
    detail::post([fn = std::move(fn)] { logging::guarded(fn); });
}

namespace detail {

void post(std::function<void()> fn) {
    NetworkThread* t = running();
    if (t->stopped.load()) {
        qCWarning(lcAio) << "aio: мрежовата нишка е спряна; задачата отпада";
        return;
    }
    t->context->push(std::move(fn));
}

void failed(std::exception_ptr error, const ErrorFn& on_error) {
    if (on_error) {
        logging::guarded([&] { on_error(error); });
        return;
    }
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("неизвестна грешка");
    }
    qCWarning(lcAio).noquote() << QStringLiteral("aio: ") + text;
}

} // namespace detail

} // namespace aio

#include "aio.moc"

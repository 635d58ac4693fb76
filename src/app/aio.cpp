#include "app/aio.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <glib.h>
#include <openssl/crypto.h>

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

class NetworkThread : public QThread {
public:
    // A std semaphore, not Qt's, for the same reason: the fields set before the release are then
    // known to be set for the thread that acquires.
    std::binary_semaphore ready{0};
    Loop* context = nullptr;
    GMainContext* glib_context = nullptr;
    bool glib_dispatcher = false;
    std::atomic<bool> stopped{false};

protected:
    void run() override {
        context = new Loop;
        glib_context = g_main_context_get_thread_default();
        glib_dispatcher = eventDispatcher() && eventDispatcher()->inherits("QEventDispatcherGlib");
        ready.release();
        exec();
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
        t->quit();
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
        t->quit();
}

void shutdown() {
    // The thread is a daemon, but GLib sources and sockets owned there should be torn down before
    // the process's own statics go.
    if (NetworkThread* t = g_thread.load()) {
        t->quit();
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

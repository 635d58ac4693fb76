// The network thread's loop on Windows, where it is GLib's loop with Qt's dispatcher inside:
// queued work, Qt timers and sockets on that thread and GLib sources of its context all run,
// and deleteLater takes effect without an exec().

#include "app/aio.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

bool wait_for(const std::atomic<bool>& flag, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!flag.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag.load();
}

TEST(NetworkThreadWin, RunsQueuedWorkQtTimersGlibSourcesAndSocketsOnOneThread) {
    QThread* network = aio::thread();
    ASSERT_NE(network, QThread::currentThread());

    // Queued work, in order, on the network thread.
    std::atomic<int> order{0};
    std::atomic<bool> on_thread{true}, queued{false};
    for (int i = 0; i < 50; ++i)
        aio::soon([&, i] {
            if (order.load() != i || QThread::currentThread() != network)
                on_thread = false;
            order = i + 1;
            if (i == 49)
                queued = true;
        });
    ASSERT_TRUE(wait_for(queued));
    EXPECT_TRUE(on_thread.load());

    // A Qt timer of that thread, and a GLib timeout of its context.
    std::atomic<bool> timer{false}, glib{false};
    const auto started = std::chrono::steady_clock::now();
    aio::soon([&] {
        QTimer::singleShot(50, aio::loop(), [&] { timer = true; });
        GSource* source = g_timeout_source_new(30);
        g_source_set_callback(
            source,
            [](gpointer flag) -> gboolean {
                static_cast<std::atomic<bool>*>(flag)->store(true);
                return G_SOURCE_REMOVE;
            },
            &glib, nullptr);
        g_source_attach(source, aio::main_context());
        g_source_unref(source);
    });
    EXPECT_TRUE(wait_for(timer));
    EXPECT_TRUE(wait_for(glib));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));

    // A loopback connection between two Qt sockets living on the network thread.
    std::atomic<bool> echoed{false};
    aio::soon([&] {
        auto* server = new QTcpServer(aio::loop());
        server->listen(QHostAddress::LocalHost);
        QObject::connect(server, &QTcpServer::newConnection, server, [server] {
            QTcpSocket* peer = server->nextPendingConnection();
            QObject::connect(peer, &QTcpSocket::readyRead, peer,
                             [peer] { peer->write(peer->readAll().toUpper()); });
        });
        auto* client = new QTcpSocket(aio::loop());
        QObject::connect(client, &QTcpSocket::readyRead, client, [&, client] {
            if (client->readAll() == "PING")
                echoed = true;
        });
        QObject::connect(client, &QTcpSocket::connected, client,
                         [client] { client->write("ping"); });
        client->connectToHost(QHostAddress::LocalHost, server->serverPort());
    });
    EXPECT_TRUE(wait_for(echoed));

    // deleteLater from a GLib callback (as libnice's are), outside any Qt event handling.
    std::atomic<bool> gone{false};
    aio::soon([&] {
        auto* doomed = new QObject;
        QObject::connect(doomed, &QObject::destroyed, [&] { gone = true; });
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer object) -> gboolean {
                static_cast<QObject*>(object)->deleteLater();
                return G_SOURCE_REMOVE;
            },
            doomed, nullptr);
        g_source_attach(idle, aio::main_context());
        g_source_unref(idle);
    });
    EXPECT_TRUE(wait_for(gone));
}

} // namespace

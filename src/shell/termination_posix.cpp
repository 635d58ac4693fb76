/*
 * Turns SIGTERM, SIGINT and SIGHUP into an ordinary call on the GUI thread: the handler writes a
 * byte to one end of a socket pair, and a notifier on the other end runs quit from the event loop.
 */
#include "shell/termination.h"

#include "app/logging.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace shell {

namespace {

int g_pipe[2] = {-1, -1};

// Only what is safe in a signal handler: one byte into the pipe.
extern "C" void on_signal(int number) {
    const char byte = static_cast<char>(number);
    const ssize_t written = ::write(g_pipe[1], &byte, 1);
    (void)written;
}

} // namespace

void on_termination(QObject* context, std::function<void()> quit) {
    if (g_pipe[0] < 0) {
        // Non-blocking on both ends: a full buffer cannot hang the handler, and the read loop
        // below ends once the pair is empty.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
            qCWarning(lcMain) << "Сигналите за спиране няма да се чуват: socketpair";
            return;
        }
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int number : {SIGTERM, SIGINT, SIGHUP})
            sigaction(number, &action, nullptr);
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [quit = std::move(quit)] {
        char bytes[16];
        // Drains every waiting byte, so several signals in quick succession lead to one quit.
        while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
        }
        qCInfo(lcMain) << "Системата поиска спиране";
        quit();
    });
}

} // namespace shell

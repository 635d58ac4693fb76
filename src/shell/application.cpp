/*
 * Wraps Qt's event delivery in a catch-all, so a handler that throws counts as an unhandled event
 * (false) instead of unwinding into Qt's event loop.
 */
#include "shell/application.h"

#include "app/aio.h"
#include "app/logging.h"
#include "app/workers.h"

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

Application::~Application() {
    workers::close();
    aio::shutdown();
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        logging::log_unhandled(std::current_exception());
        return false;
    }
}

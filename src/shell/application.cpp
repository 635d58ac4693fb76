#include "shell/application.h"

#include "app/logging.h"

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        logging::log_unhandled(std::current_exception());
        return false;
    }
}

#include "fuzz_qt.h"

#include "app/aio.h"

#include <QCoreApplication>
#include <QLoggingCategory>

namespace fuzzing {

void qt_init(bool network_thread) {
    static int argc = 1;
    static char name[] = "vurn-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        // Refused input is logged as a warning; a fuzzer would print millions of them.
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
    if (network_thread)
        aio::start();
}

void on_network_thread(const std::function<void()>& fn) {
    aio::call([&fn] { fn(); }).waitForFinished();
}

} // namespace fuzzing

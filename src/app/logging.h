#pragma once
// The program's log: one line format for Qt's and GLib's messages, written to "vurn.log" and to
// standard error, and the guards that turn an escaped exception into a logged error.

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <utility>

// The start-up's and the controller's logger.
Q_DECLARE_LOGGING_CATEGORY(lcMain)

namespace logging {

// "2026-12-20 21:04:54,012 INFO main: text" (local time, milliseconds after a comma).
QString format_line(const QDateTime& at, QtMsgType type, const QString& logger,
                    const QString& message);

// Level INFO and up; opens `folder`/vurn.log for appending and sends Qt's and GLib's messages
// through one handler. Callable again (tests): the file is reopened.
void setup(const QString& folder);

// Lowers a chatty component to WARNING and up.
void quiet(const QString& category);

// Replaces the default printout of an exception that nobody caught.
void install_crash_hook();

// Logs "Необработена грешка" on `main` with the exception's type and text.
void log_unhandled(std::exception_ptr error);

// "type: text" of an exception, for log lines.
QString describe(std::exception_ptr error);

// Runs `fn`; an exception that escapes it is logged and goes no further. For code that runs
// outside any caller's guard: slots, timers, callbacks from C libraries.
template <class F> void guarded(F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
    } catch (...) {
        log_unhandled(std::current_exception());
    }
}

} // namespace logging

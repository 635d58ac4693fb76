/*
 * Brings Qt messages, GLib messages and the report of a terminating program into one line format,
 * written to vurn.log and to stderr. setup() opens the file and installs the Qt and GLib handlers,
 * which all end in write_line(), where a mutex keeps lines from different threads whole.
 * install_crash_hook() is separate and works without the file. describe() turns an exception into
 * text for both the terminate handler and log_unhandled().
 */
#include "app/logging.h"

#include "app/platform.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStringList>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <typeinfo>

Q_LOGGING_CATEGORY(lcMain, "main")

namespace logging {

namespace {

std::mutex g_write_mutex; // guards g_file
// Null before setup() and after a failed open; lines then go to stderr alone.
std::FILE* g_file = nullptr;
// The full rule list is kept because setFilterRules() replaces the earlier rules instead of adding
// to them.
QStringList g_rules{QStringLiteral("*.debug=false")};

QString level_name(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DEBUG");
    case QtInfoMsg:
        return QStringLiteral("INFO");
    case QtWarningMsg:
        return QStringLiteral("WARNING");
    case QtCriticalMsg:
        return QStringLiteral("ERROR");
    case QtFatalMsg:
        return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("INFO");
}

void write_line(QtMsgType type, const QString& logger, const QString& message) {
    // Formatted before the lock is taken, so other threads wait only for the writing.
    const QByteArray line =
        (format_line(QDateTime::currentDateTime(), type, logger, message) + QLatin1Char('\n'))
            .toUtf8();
    // The mutex is not recursive: nothing below may log, or the thread would block on itself.
    std::lock_guard lock(g_write_mutex);
    if (g_file) {
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), g_file);
        // Flushed after each line, so the last lines are not lost in a buffer when the process
        // aborts.
        std::fflush(g_file);
    }
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

void qt_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const char* category = context.category;
    // Messages without a category come from Qt itself.
    QString logger = (!category || qstrcmp(category, "default") == 0)
                         ? QStringLiteral("qt")
                         : QString::fromLatin1(category);
    write_line(type, logger, message);
}

// GLib's levels; only warnings and worse reach the log, like every third-party library.
bool glib_level(GLogLevelFlags level, QtMsgType* type) {
    // The level is a bit mask that can carry extra flags, so it is tested with & and not compared.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        *type = QtCriticalMsg;
        return true;
    }
    if (level & G_LOG_LEVEL_WARNING) {
        *type = QtWarningMsg;
        return true;
    }
    return false;
}

void glib_handler(const gchar* domain, GLogLevelFlags level, const gchar* message,
                  gpointer) noexcept {
    // Set only when glib_level() returns true, so it must not be read before that check.
    QtMsgType type;
    if (!glib_level(level, &type))
        return;
    // The callers are C code and the function is noexcept, so an escaping exception would end the
    // program; losing the line is the lesser harm.
    try {
        write_line(type, QString::fromUtf8(domain ? domain : "glib"), QString::fromUtf8(message));
    } catch (...) {
    }
}

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize count,
                             gpointer) noexcept {
    QtMsgType type;
    // Dropped levels are reported as handled too.
    if (!glib_level(level, &type))
        return G_LOG_WRITER_HANDLED;
    // A field's value ends in NUL only when its length is negative.
    auto text = [](const GLogField& field) {
        const char* value = static_cast<const char*>(field.value);
        return field.length < 0 ? QString::fromUtf8(value)
                                : QString::fromUtf8(value, static_cast<qsizetype>(field.length));
    };
    // Stays "glib" when the message carries no domain field.
    QString domain = QStringLiteral("glib");
    QString message;
    for (gsize i = 0; i < count; ++i) {
        if (qstrcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value)
            domain = text(fields[i]);
        else if (qstrcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value)
            message = text(fields[i]);
    }
    try {
        write_line(type, domain, message);
    } catch (...) {
    }
    return G_LOG_WRITER_HANDLED;
}

QString demangle(const char* name) {
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter.
    // "St13runtime_error" becomes "std::runtime_error"; if demangling fails, the raw name is used.
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && readable ? readable.get() : name);
}

[[noreturn]] void on_terminate() noexcept {
    QString text;
    // Null when std::terminate was reached without an exception, for example by destroying a
    // thread that is still joinable.
    if (std::exception_ptr error = std::current_exception())
        text = describe(error);
    else
        text = QStringLiteral("std::terminate без изключение");
    try {
        write_line(QtCriticalMsg, QStringLiteral("main"),
                   QStringLiteral("Необработена грешка: ") + text + QLatin1Char('\n') +
                       platform::backtrace_text());
    } catch (...) {
    }
    // A terminate handler must not return.
    std::abort();
}

} // namespace

QString format_line(const QDateTime& at, QtMsgType type, const QString& logger,
                    const QString& message) {
    return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QLatin1Char(' ') +
           level_name(type) + QLatin1Char(' ') + logger + QStringLiteral(": ") + message;
}

void setup(const QString& folder) {
    {
        // The lock ends with this block. The warning at the end of setup() passes through
        // qt_handler into write_line(), which takes the same mutex and would otherwise deadlock.
        std::lock_guard lock(g_write_mutex);
        // A repeated setup() closes the earlier file before opening the new one.
        if (g_file)
            std::fclose(g_file);
        const QByteArray path =
            QFile::encodeName(QDir(folder).filePath(QStringLiteral("vurn.log")));
        // Append mode keeps the lines of earlier runs.
        g_file = std::fopen(path.constData(), "a");
    }
    QLoggingCategory::setFilterRules(g_rules.join(QLatin1Char('\n')));
    qInstallMessageHandler(qt_handler);
    static std::once_flag glib_once;
    std::call_once(glib_once, [] {
        // Both routes are needed: plain g_log() messages go to the default handler, structured
        // ones directly to the writer.
        g_log_set_default_handler(glib_handler, nullptr);
        g_log_set_writer_func(glib_writer, nullptr, nullptr); // GLib allows this once only
    });
    // A failed open does not stop the program; the handlers are in place and this warning still
    // reaches stderr.
    if (!g_file)
        qCWarning(lcMain) << "vurn.log не се отвори в" << folder;
}

void quiet(const QString& category) {
    // In Qt a later rule overrides an earlier one. "net" adds "net.info=false", which silences its
    // info messages but leaves warnings and errors. Rules added before setup() are kept, since
    // setup() applies the same list.
    g_rules << category + QStringLiteral(".info=false");
    QLoggingCategory::setFilterRules(g_rules.join(QLatin1Char('\n')));
}

void install_crash_hook() {
    std::set_terminate(on_terminate);
#if defined(_WIN32)
    // No lock and no allocation: the fault may have struck inside either.
    platform::report_faults([](const char* text) {
        std::fputs(text, stderr);
        std::fflush(stderr);
        if (g_file) {
            std::fputs(text, g_file);
            std::fflush(g_file);
        }
    });
#endif
}

QString describe(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined behaviour, so it is caught here.
    if (!error)
        return QStringLiteral("(няма изключение)");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid on the reference gives the thrown type, not the base: a runtime_error with text
        // "x" gives "std::runtime_error: x".
        return demangle(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
        // Valid only inside the handler, while the exception is current. It names types outside
        // std::exception, so a thrown 5 is reported as "int".
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : QStringLiteral("неизвестно изключение");
    }
}

void log_unhandled(std::exception_ptr error) {
    // noquote() stops QDebug from putting quotes around the text and escaping its line breaks.
    qCCritical(lcMain).noquote() << QStringLiteral("Необработена грешка:") << describe(error);
}

} // namespace logging

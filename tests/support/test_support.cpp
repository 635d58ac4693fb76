/*
 * Waits on conditions while Qt events are delivered, captures log messages, overrides environment
 * variables for a scope and handles small files. Captured lines share one process-wide list under
 * a mutex, because Qt's message handler is a plain function that several threads may call; a new
 * LogCapture clears what an earlier one collected.
 */
#include "support/test_support.h"

#include "app/workers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

namespace testing_support {

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!ready()) {
        if (deadline.hasExpired())
            return false;
        // Limited to about 10 ms, so a steady flow of events cannot keep the condition and
        // deadline from being checked.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

namespace {
std::mutex g_mutex;
std::vector<QString> g_lines;
} // namespace

LogCapture::LogCapture() {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(m_previous);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Indexed by QtMsgType's numeric value: QtCriticalMsg is 2 and gives "ERROR", QtInfoMsg is 4
    // and gives "INFO".
    static const char* names[] = {"DEBUG", "WARNING", "ERROR", "FATAL", "INFO"};
    std::lock_guard lock(g_mutex);
    g_lines.push_back(QString::fromLatin1(names[type]) + QLatin1Char(' ') +
                      QString::fromLatin1(context.category ? context.category : "default") +
                      QStringLiteral(": ") + text);
}

std::vector<QString> LogCapture::lines() const {
    std::lock_guard lock(g_mutex);
    return g_lines;
}

int LogCapture::count(const QString& needle) const {
    int n = 0;
    for (const QString& line : lines())
        n += line.contains(needle) ? 1 : 0;
    return n;
}

// Only the pointer to `name` is kept, so the text must outlive the object, as a literal does.
ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv() {
    // Tells a variable that was set but empty from one that was not set; m_old is empty for both.
    if (m_had)
        qputenv(m_name, m_old);
    else
        qunsetenv(m_name);
}

BackgroundCallsDone::~BackgroundCallsDone() {
    wait_for([] { return workers::in_flight() == 0; });
}

QString read_text(const QString& path) {
    QFile file(path);
    // A missing file reads as empty text, so a caller can poll for one that is still to be
    // written.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QString write_file(const QString& path, const QByteArray& data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return {};
    return path;
}

} // namespace testing_support

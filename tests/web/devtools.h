#pragma once
// Debian's chromium, headless, driven over its DevTools protocol on a pipe (descriptors 3 and 4
// of the browser, messages ended by NUL): no port to find, nothing else can reach it.

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <optional>

namespace web_test {

class DevTools {
public:
    // Opens `url` in a fresh profile, in a window of that size.
    DevTools(const QString& chromium, const QString& url, int width, int height);
    ~DevTools();
    DevTools(const DevTools&) = delete;
    DevTools& operator=(const DevTools&) = delete;

    bool ok() const { return !m_session.isEmpty(); }
    const QString& error() const { return m_error; }
    // What the page wrote to its console and what it threw, for a failing test's output.
    const QStringList& console() const { return m_console; }

    // One command to the page's target; its "result", or nothing on an error or a time-out.
    std::optional<QJsonObject> call(const QString& method, const QJsonObject& params = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // One command to the browser itself (permissions, say).
    std::optional<QJsonObject> browser_call(const QString& method, const QJsonObject& params = {});
    // The value of a JavaScript expression in the page (promises awaited); null when it threw.
    QJsonValue eval(const QString& expression);
    // Waits until the expression is true.
    bool until(const QString& expression, std::chrono::milliseconds timeout);

private:
    std::optional<QJsonObject> send(const QString& method, const QJsonObject& params,
                                    const QString& session, std::chrono::milliseconds timeout);
    void take(const QJsonObject& message);

    QTemporaryDir m_profile;
    QProcess m_process;
    int m_to = -1;
    int m_from = -1;
    QByteArray m_buffer;
    int m_next = 0;
    QString m_session;
    QString m_error;
    QStringList m_console;
};

} // namespace web_test

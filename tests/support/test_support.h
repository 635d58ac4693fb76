#pragma once
// Helpers shared by the tests.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <ostream>

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << bytes.toHex().toStdString();
}

namespace testing_support {

// Runs the event loop until `ready` holds or `timeout` passes; true when it held.
bool wait_for(const std::function<bool()>& ready,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Collects every message logged while it lives, as "LEVEL category: text".
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<QString> lines() const;
    int count(const QString& needle) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);
    QtMessageHandler m_previous;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Declared after the objects that background calls use (a service client, say): its end waits
// until no call started through `workers::run_async` still runs, so none outlives them.
struct BackgroundCallsDone {
    BackgroundCallsDone() = default;
    BackgroundCallsDone(const BackgroundCallsDone&) = delete;
    BackgroundCallsDone& operator=(const BackgroundCallsDone&) = delete;
    ~BackgroundCallsDone();
};

QString read_text(const QString& path);
// Makes or replaces the file with `data`; returns `path`, empty when it could not be written.
QString write_file(const QString& path, const QByteArray& data);

} // namespace testing_support

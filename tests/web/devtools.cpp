/*
 * Starts a headless Chromium with two pipes as its descriptors 3 and 4 and exchanges JSON messages
 * with it, each ended by a NUL byte. The constructor starts the browser and attaches to its first
 * page; if a step fails, the session id stays empty and the error says why. Commands go through
 * send(), which writes one message and reads until the reply with the same id arrives, handing
 * whatever comes in between to take(). Evaluating an expression and waiting for one are built on
 * that. The Qt event loop is run while waiting, so the object belongs on the thread of the
 * application.
 */
#include "devtools.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace web_test {

namespace {

// Moves `fd` to `target` in the child, wherever the two started.
void place(int fd, int target) {
    // dup2 gives the new descriptor no close-on-exec flag, but it is skipped when the two are
    // already equal, so the flag is cleared explicitly afterwards. With the flag still set, the
    // browser would start without its pipe.
    if (fd != target)
        ::dup2(fd, target);
    ::fcntl(target, F_SETFD, 0);
}

} // namespace

// Success is told by a session id and not by a return value, so callers have to ask ok() before
// they use the page.
DevTools::DevTools(const QString& chromium, const QString& url, int width, int height) {
    int to[2], from[2];
    // Close-on-exec keeps the parent's ends out of the browser, which would otherwise hold the
    // writing end of its own input open and not notice when this side closes it.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("no pipe");
        return;
    }
    // Above 4, so that placing one never overwrites the other.
    const int child_in = ::fcntl(to[0], F_DUPFD_CLOEXEC, 10);
    const int child_out = ::fcntl(from[1], F_DUPFD_CLOEXEC, 10);
    ::close(to[0]);
    ::close(from[1]);
    // This side writes to the first pipe and reads from the second; the destructor closes both.
    m_to = to[1];
    m_from = from[0];
    // Runs in the child between fork and exec, where only simple system calls are permitted. The
    // numbers are captured by value and the child has its own copies of the descriptors.
    m_process.setChildProcessModifier([child_in, child_out] {
        place(child_in, 3);
        place(child_out, 4);
    });
    QStringList args{QStringLiteral("--headless"),
                     QStringLiteral("--remote-debugging-pipe"),
                     QStringLiteral("--user-data-dir=") + m_profile.path(),
                     QStringLiteral("--window-size=%1,%2").arg(width).arg(height),
                     QStringLiteral("--no-first-run"),
                     QStringLiteral("--no-default-browser-check"),
                     QStringLiteral("--disable-background-networking"),
                     QStringLiteral("--disable-component-update"),
                     QStringLiteral("--disable-sync"),
                     QStringLiteral("--disable-default-apps"),
                     QStringLiteral("--disable-extensions"),
                     QStringLiteral("--disable-breakpad"),
                     QStringLiteral("--disable-gpu"),
                     QStringLiteral("--password-store=basic"),
                     QStringLiteral("--allow-loopback-in-peer-connection")};
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0)
        args << QStringLiteral("--no-sandbox");
    args << url;
    // The browser's own output is dropped; what the page logs arrives over the pipe instead.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(chromium, args);
    // The child's ends may be closed here once it has inherited them, and they must be: while this
    // process held the writing end, reading would not report the end of the stream after the
    // browser exits.
    const bool started = m_process.waitForStarted();
    ::close(child_in);
    ::close(child_out);
    if (!started) {
        m_error = QStringLiteral("chromium did not start");
        return;
    }
    using namespace std::chrono_literals;
    // The browser may answer before its page exists, so it is asked up to 50 times with 100 ms
    // between, about 5 seconds of pauses if the answers are quick.
    for (int tries = 0; tries < 50 && m_session.isEmpty(); ++tries) {
        const auto targets = send(QStringLiteral("Target.getTargets"), {}, {}, 10s);
        if (!targets) {
            m_error = QStringLiteral("no answer on the DevTools pipe");
            return;
        }
        for (const QJsonValue t : targets->value("targetInfos").toArray()) {
            const QJsonObject info = t.toObject();
            if (info.value("type").toString() != QLatin1String("page"))
                continue;
            // With "flatten", messages for the page use the same pipe and are told apart by a
            // sessionId at their top level, which is what send() adds.
            const auto attached =
                send(QStringLiteral("Target.attachToTarget"),
                     {{"targetId", info.value("targetId")}, {"flatten", true}}, {}, 10s);
            if (attached)
                m_session = attached->value("sessionId").toString();
            // Only the first page is tried in a round; if attaching failed, the next round asks
            // for the targets again.
            break;
        }
        if (m_session.isEmpty())
            ::usleep(100000);
    }
    if (m_session.isEmpty()) {
        m_error = QStringLiteral("no page to attach to");
        return;
    }
    // Without this the browser sends no console or exception events, and take() would have nothing
    // to record.
    call(QStringLiteral("Runtime.enable"));
    call(QStringLiteral("Page.enable"));
}

DevTools::~DevTools() {
    if (m_to >= 0)
        ::close(m_to);
    if (m_from >= 0)
        ::close(m_from);
    // Asks politely first and kills after 10 seconds. The process has to be gone before the
    // profile is cleared, or it could still write there; the directory itself is removed by its
    // member's destructor after this body.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // The profile holds read-only files that would stop its removal.
    QProcess::execute(QStringLiteral("chmod"),
                      {QStringLiteral("-R"), QStringLiteral("u+w"), m_profile.path()});
}

std::optional<QJsonObject> DevTools::call(const QString& method, const QJsonObject& params,
                                          std::chrono::milliseconds timeout) {
    // An empty session id would make send() address the browser instead of the page, so the
    // command is not sent at all.
    if (m_session.isEmpty())
        return std::nullopt;
    return send(method, params, m_session, timeout);
}

std::optional<QJsonObject> DevTools::browser_call(const QString& method,
                                                  const QJsonObject& params) {
    return send(method, params, {}, std::chrono::seconds(30));
}

std::optional<QJsonObject> DevTools::send(const QString& method, const QJsonObject& params,
                                          const QString& session,
                                          std::chrono::milliseconds timeout) {
    // Ids start at 1. An event has no id and reads as 0, so it can't be taken for a reply.
    const int id = ++m_next;
    QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
    if (!session.isEmpty())
        message.insert(QStringLiteral("sessionId"), session);
    const QByteArray out = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
    // A pipe may accept just part of a long message, so writing goes on from where it stopped.
    for (qsizetype at = 0; at < out.size();) {
        const ssize_t n = ::write(m_to, out.constData() + at, size_t(out.size() - at));
        if (n <= 0)
            return std::nullopt;
        at += n;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        qsizetype end;
        // One read can bring several messages or a piece of one. Complete ones are handled here,
        // and the rest stays in m_buffer, also for the next command.
        while ((end = m_buffer.indexOf('\0')) >= 0) {
            const QJsonObject in = QJsonDocument::fromJson(m_buffer.left(end)).object();
            m_buffer.remove(0, end + 1);
            if (in.value("id").toInt() == id) {
                if (in.contains(QStringLiteral("error"))) {
                    m_console << QStringLiteral("%1: %2").arg(
                        method, QString::fromUtf8(QJsonDocument(in.value("error").toObject())
                                                      .toJson(QJsonDocument::Compact)));
                    return std::nullopt;
                }
                return in.value("result").toObject();
            }
            // Events come here, and so do late replies to commands that timed out, which take()
            // ignores because they carry no method.
            take(in);
        }
        // The programs the test runs beside the browser report through the event loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pollfd p{m_from, POLLIN, 0};
        // Waits at most 20 ms, so that the deadline and the event loop get their turn while the
        // browser is silent.
        if (::poll(&p, 1, 20) > 0) {
            char chunk[65536];
            const ssize_t n = ::read(m_from, chunk, sizeof chunk);
            // Zero means that the browser has closed its end, so no reply can follow.
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, n);
        }
    }
    return std::nullopt;
}

void DevTools::take(const QJsonObject& message) {
    const QString method = message.value("method").toString();
    const QJsonObject params = message.value("params").toObject();
    if (method == QLatin1String("Runtime.consoleAPICalled")) {
        QStringList parts;
        // Simple values carry a "value"; an argument without one, such as an object passed by
        // reference, adds an empty string.
        for (const QJsonValue a : params.value("args").toArray())
            parts << a.toObject().value("value").toVariant().toString();
        m_console << QStringLiteral("console: ") + parts.join(QLatin1Char(' '));
    } else if (method == QLatin1String("Runtime.exceptionThrown")) {
        m_console << QStringLiteral("exception: ") +
                         QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact));
    }
}

QJsonValue DevTools::eval(const QString& expression) {
    const auto r =
        call(QStringLiteral("Runtime.evaluate"),
             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    // No reply and an exception both give null, but only the exception has details to record here;
    // a protocol error was already noted by send().
    if (!r || r->contains(QStringLiteral("exceptionDetails"))) {
        if (r)
            m_console << QStringLiteral("eval %1: %2")
                             .arg(expression,
                                  QString::fromUtf8(
                                      QJsonDocument(r->value("exceptionDetails").toObject())
                                          .toJson(QJsonDocument::Compact)));
        return QJsonValue::Null;
    }
    return r->value("result").toObject().value("value");
}

bool DevTools::until(const QString& expression, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // toBool() accepts a real boolean only: an expression yielding 1 or "yes" counts as false,
        // so write it as a comparison or with "!!". One that throws counts as not yet true and is
        // tried again.
        if (eval(expression).toBool())
            return true;
        // Spaces the attempts 100 ms apart while events are still processed, so programs run
        // beside the browser can go on reporting.
        const auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < pause)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

} // namespace web_test

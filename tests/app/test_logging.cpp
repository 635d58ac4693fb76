/*
 * Tests the log line format, the handler that brings Qt's and GLib's messages into one file, and
 * what happens to exceptions that nobody catches. The format cases call format_line directly and
 * touch no file. The others set logging up in a fresh temporary directory, produce messages or
 * failures, and then read vurn.log back. setup has to come before the messages, since it decides
 * which directory they are written to. The crash case does this in a child process that dies, and
 * the parent reads the file left behind.
 */
#include "app/logging.h"

#include "support/test_support.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcDeviceTest, "device")
Q_LOGGING_CATEGORY(lcRtcTest, "rtc")

namespace {

struct LineCase {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    QtMsgType type;
    // The rest of the time is fixed in the test. 6 has to come out as ",006", which covers the
    // padding to three digits.
    int msec;
    QString logger;
    QString message;
    QString expected;
};

class LogLineFormat : public testing::TestWithParam<LineCase> {};

TEST_P(LogLineFormat, TimeLevelLoggerMessage) {
    const LineCase& c = GetParam();
    const QDateTime at(QDate(2026, 1, 2), QTime(3, 4, 5, c.msec));
    EXPECT_EQ(logging::format_line(at, c.type, c.logger, c.message), c.expected);
}

// Qt's critical level is written as ERROR, and an empty message still leaves the colon and the
// space after the logger.
INSTANTIATE_TEST_SUITE_P(Cases, LogLineFormat,
                         testing::Values(LineCase{"info", QtInfoMsg, 6, "main", "здравей",
                                                  "2026-01-02 03:04:05,006 INFO main: здравей"},
                                         LineCase{"warning", QtWarningMsg, 999, "aio", "aio: x",
                                                  "2026-01-02 03:04:05,999 WARNING aio: aio: x"},
                                         LineCase{"critical_is_error", QtCriticalMsg, 0, "main",
                                                  "m", "2026-01-02 03:04:05,000 ERROR main: m"},
                                         LineCase{"debug", QtDebugMsg, 120, "rtc", "",
                                                  "2026-01-02 03:04:05,120 DEBUG rtc: "}),
                         [](const auto& info) { return std::string(info.param.name); });

// Empty parts are skipped because the newline at the end of the file would otherwise add an empty
// last entry and upset the counts.
QStringList log_lines(const QTemporaryDir& dir) {
    return testing_support::read_text(dir.filePath(QStringLiteral("vurn.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The one handler writes Qt's and GLib's messages at INFO and up, in the line format, appending.
TEST(LogHandler, WritesLevelInfoAndUpFromQtAndGlib) {
    QTemporaryDir dir;
    logging::setup(dir.path());
    qCInfo(lcDeviceTest) << "first start";
    logging::setup(dir.path()); // a second start appends
    qCInfo(lcDeviceTest).noquote() << "код 123";
    qCDebug(lcDeviceTest) << "hidden debug";
    qCWarning(lcRtcTest).noquote() << "rtc warning";
    // Raises the bar for this one logger: its info messages are dropped from here on, its warnings
    // still pass.
    logging::quiet(QStringLiteral("rtc"));
    qCInfo(lcRtcTest) << "hidden rtc info";
    qCWarning(lcRtcTest).noquote() << "rtc still warns";
    g_log("libnice", G_LOG_LEVEL_WARNING, "nice %s", "trouble");
    // GLib's MESSAGE level is dropped although Qt's info is kept, so the two scales do not map by
    // name.
    g_log("libnice", G_LOG_LEVEL_MESSAGE, "nice chatter");
    g_log("libnice", G_LOG_LEVEL_DEBUG, "nice debug");
    // Structured messages go to GLib's writer function and not through the handlers set for g_log,
    // so this path needs its own check. CRITICAL comes out as ERROR.
    g_log_structured("GLib-GIO", G_LOG_LEVEL_CRITICAL, "MESSAGE", "structured %d", 7);
    g_log_structured("GLib-GIO", G_LOG_LEVEL_INFO, "MESSAGE", "structured info");

    const QStringList lines = log_lines(dir);
    const QRegularExpression shape(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) [\w-]+: .+$)"));
    for (const QString& line : lines)
        EXPECT_TRUE(shape.match(line).hasMatch()) << line.toStdString();
    // Cuts off the changing time: 10 characters of date, 12 of time with milliseconds and a space
    // after each make 24.
    QStringList tails;
    for (const QString& line : lines)
        tails << line.mid(24);
    // Comparing the whole list checks the order, the lines kept by the second setup and the
    // absence of the hidden messages at once.
    EXPECT_EQ(tails,
              (QStringList{"INFO device: first start", "INFO device: код 123",
                           "WARNING rtc: rtc warning", "WARNING rtc: rtc still warns",
                           "WARNING libnice: nice trouble", "ERROR GLib-GIO: structured 7"}));
}

TEST(Guards, EscapedExceptionIsLoggedAndCodeGoesOn) {
    QTemporaryDir dir;
    logging::setup(dir.path());
    bool after = false;
    logging::guarded([] { throw std::out_of_range("index 9"); });
    // An int has no what(), so the line ends with the type's name.
    logging::guarded([] { throw 42; });
    logging::guarded([&] { after = true; });
    EXPECT_TRUE(after);
    const QStringList lines = log_lines(dir);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(
        QStringLiteral("ERROR main: Необработена грешка: std::out_of_range: index 9")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("ERROR main: Необработена грешка: int")))
        << lines[1].toStdString();
}

void fail_invariant() {
    throw std::logic_error("lost invariant");
}
// volatile makes the call read the pointer at run time, so the compiler cannot assume which
// function it reaches and see the throw in advance.
void (*volatile g_failing)() = fail_invariant;
// Like a C callback that lets an exception out: nothing above can catch it.
void throw_past_noexcept() noexcept {
    g_failing();
}

TEST(CrashHookDeathTest, UncaughtExceptionIsLoggedWithItsTypeAndStack) {
    QTemporaryDir dir;
    // In gtest's fast style the child is a fork and inherits dir, so its log lands where the
    // parent reads it. The threadsafe style would run the test anew with another directory. The
    // pattern is matched against the child's stderr, so the line has to appear there as well as in
    // the file.
    EXPECT_DEATH(
        {
            logging::setup(dir.path());
            logging::install_crash_hook();
            throw_past_noexcept();
        },
        "ERROR main: Необработена грешка: std::logic_error: lost invariant");
    const QString text = testing_support::read_text(dir.filePath(QStringLiteral("vurn.log")));
    EXPECT_TRUE(text.contains(QStringLiteral("std::logic_error: lost invariant")));
    // The message line ends with one newline; more than three means at least three further lines.
    EXPECT_GT(text.count(QLatin1Char('\n')), 3) << "the stack follows the message";
}

} // namespace

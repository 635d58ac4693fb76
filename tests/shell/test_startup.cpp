/*
 * Checks how the program starts, at two depths. The option parser and the handling of exceptions
 * are tried inside the test process, while the other tests run the program's binary as child
 * processes and judge it by exit code, output, report file and log. The Program fixture gives each
 * test one temporary folder for both the configuration and the local channel, so copies started
 * within a test meet each other and no outside copy. Log lines show how far a copy has got, so
 * tests wait for them before they start the next copy or judge the outcome.
 */
#include "shell/startup.h"

#include "shell/single_instance.h"

#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using testing_support::LogCapture;
using testing_support::read_text;
using testing_support::wait_for;

namespace {

// One row of the parser table. With ok false the three fields after it are not compared, since a
// refused command line yields no options. An unset connect means that no code was asked for, which
// differs from an empty string: "--connect=" gives the empty string.
struct OptionCase {
    const char* name;
    QStringList args;
    bool ok;
    bool background;
    bool after_update;
    std::optional<QString> connect;
};

class Options : public testing::TestWithParam<OptionCase> {};

// The first assertion also guards what follows: past the early return, options surely holds a
// value and may be dereferenced. A refused row must instead name the option at fault in its
// message.
TEST_P(Options, Parse) {
    const OptionCase& c = GetParam();
    QString error;
    const std::optional<startup::Options> options = startup::parse_options(c.args, &error);
    ASSERT_EQ(options.has_value(), c.ok) << error.toStdString();
    if (!c.ok) {
        EXPECT_TRUE(error.contains(QLatin1String("--connect")));
        return;
    }
    EXPECT_EQ(options->background, c.background);
    EXPECT_EQ(options->after_update, c.after_update);
    EXPECT_EQ(options->connect, c.connect);
    // The handed-over request has a "connect" string even when none was given, so an unset code
    // and an empty one look the same to the receiver. "show" is true for background starts too.
    // The code travels as typed: "123 456 789" keeps its spaces here.
    EXPECT_EQ(startup::handover(*options),
              (QJsonObject{{"show", true}, {"connect", c.connect.value_or(QString())}}));
}

// The rows fix how a value is found. "--connect" takes the next argument, except when that
// argument is missing or is itself an option: {"--connect", "--background"} is refused rather than
// dialling "--background". The form with "=" accepts an empty value. Unknown options and stray
// words are passed over without hiding the known ones around them, and of two codes the later one
// counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    testing::Values(
        OptionCase{"none", {}, true, false, false, std::nullopt},
        OptionCase{"background", {"--background"}, true, true, false, std::nullopt},
        OptionCase{"connect_next", {"--connect", "123 456 789"}, true, false, false, "123 456 789"},
        OptionCase{"connect_equals",
                   {"--connect=123456789", "--background"},
                   true,
                   true,
                   false,
                   "123456789"},
        OptionCase{"connect_empty_equals", {"--connect="}, true, false, false, ""},
        OptionCase{
            "last_connect_wins", {"--connect", "1", "--connect", "2"}, true, false, false, "2"},
        OptionCase{"unknown_ignored",
                   {"--x", "--after-update", "stray", "--support"},
                   true,
                   false,
                   true,
                   std::nullopt},
        OptionCase{
            "connect_last", {"--background", "--connect"}, false, false, false, std::nullopt},
        OptionCase{"connect_then_option",
                   {"--connect", "--background"},
                   false,
                   false,
                   false,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Exceptions escaping a slot or an event handler are logged; the loop goes on.
TEST(Application, ExceptionFromASlotIsLoggedAndTheProgramGoesOn) {
    LogCapture log;
    bool after = false;
    // The throwing timer is due before the one that sets the flag. Once the flag is true, the
    // exception has already passed through the event loop and the loop has survived it, so the log
    // can be read at once.
    QTimer::singleShot(0, qApp, [] { throw std::runtime_error("slot failed"); });
    QTimer::singleShot(5, qApp, [&] { after = true; });
    ASSERT_TRUE(wait_for([&] { return after; }));
    EXPECT_EQ(log.count(QStringLiteral("ERROR main: Необработена грешка: std::runtime_error: slot "
                                       "failed")),
              1);
}

// --- The real program, started as separate processes ---------------------------------------

class Program : public testing::Test {
protected:
    // The "run" folder has to exist before a copy starts, because a socket cannot be created in a
    // missing directory.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("run"))));
    }

    // Builds on the caller's environment, so that DISPLAY and the library paths reach the child,
    // and then overrides what would tie it to the user's own setup.
    QProcessEnvironment environment(bool support = false) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.filePath(QStringLiteral("cfg")));
        // The local channel lives in the temporary folder: a private one keeps tests apart.
        env.insert(QStringLiteral("TMPDIR"), tmp.filePath(QStringLiteral("run")));
        // A loopback address keeps the copies from talking to a real service.
        env.insert(QStringLiteral("QUORL_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
        // The variable is removed, not just left unset, because the environment that runs the
        // tests may already carry it and would turn a normal copy into a support one.
        if (support)
            env.insert(QStringLiteral("QUORL_VURN_SUPPORT"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("QUORL_VURN_SUPPORT"));
        return env;
    }

    // Starts a copy and hands its ownership to the caller. Destroying a QProcess kills a child
    // that is still running, so a test may simply return with copies alive. The check is an EXPECT
    // because gtest's fatal assertions need a function returning void.
    std::unique_ptr<QProcess> start(const QStringList& args, bool support = false) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(support));
        // The child's error output goes straight to the test's own, where it helps to explain a
        // failure. It therefore cannot be read back from a process started here.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(VURN_BINARY), args);
        EXPECT_TRUE(process->waitForStarted(5000));
        return process;
    }

    // Both modes share one configuration root but log to different folders, so the flag must match
    // the one given to start(). The file is read afresh on each call, which is what lets the
    // waiting loops see new lines.
    QString log_of(bool support = false) const {
        return read_text(tmp.filePath(support ? QStringLiteral("cfg/quorl-vurn-support/vurn.log")
                                              : QStringLiteral("cfg/quorl-vurn/vurn.log")));
    }

    // Waits until `n` copies have opened the channel.
    bool listening(int n, bool support = false) const {
        // The count covers the whole log, and copies of the same mode append to one file. A line
        // from a copy that has since died still counts, so a test that killed one copy waits for 2
        // to see its successor.
        return wait_for(
            [&] { return log_of(support).count(QStringLiteral(" работи, канал ")) >= n; },
            std::chrono::seconds(30));
    }

    static void require_display() {
        ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty())
            << "these tests open windows: run them through scripts/test, which starts Xvfb";
    }

    QTemporaryDir tmp;
};

TEST_F(Program, SecondStartHandsItsRequestOverAndExitsZero) {
    require_display();
    auto first = start({});
    // Without this wait the second copy could open the channel first, and the roles would be
    // swapped.
    ASSERT_TRUE(listening(1));

    auto second = start({QStringLiteral("--connect"), QStringLiteral("123 456 789")});
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    // The second copy's exit only shows that the request was delivered. The first copy acts on it
    // in its own time, so its log line has to be waited for.
    ASSERT_TRUE(wait_for(
        [&] { return log_of().contains(QStringLiteral("Поискано набиране на 123456789")); }));
    // One snapshot, taken after the awaited line, serves the checks below. The hand-over line
    // shows the code as typed, with spaces, while the dialling line above shows it without them.
    const QString log = log_of();
    EXPECT_TRUE(
        log.contains(QStringLiteral("INFO main: Заявка от ново пускане, набиране на 123 456 789")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("INFO main: Програмата вече работи; заявката е предадена")));
    EXPECT_EQ(log.count(QStringLiteral(" работи, канал ")), 1) << "the second copy never listened";
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(Program, StaleSocketOfAKilledCopyDoesNotStopTheNextStart) {
    require_display();
    auto killed = start({QStringLiteral("--background")});
    ASSERT_TRUE(listening(1));
    // On Unix this is SIGKILL, which gives the copy no chance to remove its socket.
    killed->kill();
    ASSERT_TRUE(killed->waitForFinished(10000));
    // The path is worked out from the same class the program uses for its channel, placed in the
    // folder that the children receive as TMPDIR.
    const QString socket = QDir(tmp.filePath(QStringLiteral("run")))
                               .filePath(SingleInstance(QStringLiteral("quorl_vurn")).name());
    ASSERT_TRUE(QFileInfo::exists(socket)) << "a killed copy leaves its socket behind";

    auto next = start({QStringLiteral("--background")});
    // Two, because the killed copy's line is still in the log.
    ASSERT_TRUE(listening(2));
    EXPECT_FALSE(log_of().contains(QStringLiteral("Каналът не се отвори")));

    // A listening line alone would not prove that the channel can be reached. A third copy that
    // exits with 0, and whose request shows up in the log, proves that the new socket answers.
    auto third = start({});
    ASSERT_TRUE(third->waitForFinished(30000));
    EXPECT_EQ(third->exitCode(), 0);
    EXPECT_TRUE(
        wait_for([&] { return log_of().contains(QStringLiteral("Заявка от ново пускане")); }));
    EXPECT_EQ(next->state(), QProcess::Running);
}

TEST_F(Program, NormalAndQuickSupportModeRunSideBySide) {
    require_display();
    auto normal = start({QStringLiteral("--background")});
    ASSERT_TRUE(listening(1));
    auto support = start({QStringLiteral("--background")}, true);
    // The two copies share the configuration root and the temporary folder, so the mode is the one
    // thing that can keep their channels apart. Waiting for the support copy to listen also gives
    // the missing "already running" line below its meaning: by then the copy has settled its role.
    ASSERT_TRUE(listening(1, true)) << "quick-support mode has a channel of its own";
    EXPECT_EQ(normal->state(), QProcess::Running);
    EXPECT_EQ(support->state(), QProcess::Running);
    EXPECT_FALSE(log_of(true).contains(QStringLiteral("Програмата вече работи")));
}

TEST_F(Program, ImportCheckRunsWithoutAnyDisplay) {
    // Started by hand rather than through start(), since the display variables have to go from its
    // environment as well.
    QProcess check;
    QProcessEnvironment env = environment();
    // Each of these could lead Qt to a display or choose its platform plugin. With all four gone,
    // the check has to manage without a window system.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(QString::fromLatin1(name));
    check.setProcessEnvironment(env);
    check.start(QStringLiteral(VURN_BINARY),
                {QStringLiteral("--background"), QStringLiteral("--import-check")});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(check.readAllStandardOutput())
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Guards the loop below, which would pass on empty output without checking a single line.
    ASSERT_GE(lines.size(), 4);
    for (const QString& line : lines)
        EXPECT_TRUE(line.endsWith(QLatin1String(": ok"))) << line.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("aio: ok")));
    // The loop above catches a part that reports failure, and this one catches a part that is not
    // reported at all.
    for (const char* part : {"ui_main", "ui_viewer", "ui_dialogs", "session", "rtc", "device",
                             "account", "capture", "clipboard", "files", "ui_files", "release"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(part) + ": ok")) << part;
}

TEST_F(Program, ConnectWithoutACodeIsAUsageError) {
    for (const QStringList& args :
         {QStringList{"--connect"}, QStringList{"--background", "--connect"},
          QStringList{"--connect", "--background"}}) {
        // A plain QProcess keeps the error output readable, whereas start() would forward it to
        // the test's own.
        QProcess run;
        run.setProcessEnvironment(environment());
        run.start(QStringLiteral(VURN_BINARY), args);
        ASSERT_TRUE(run.waitForFinished(30000));
        // A refused command line ends in 2, which sets it apart from the 0 of a successful
        // hand-over.
        EXPECT_EQ(run.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(run.readAllStandardError().contains("--connect"));
    }
}

// One way of starting the self-test. The support field only controls the environment variable; the
// mode can also come from the arguments in extra, so header_mode is what tells which mode to
// expect.
struct ReportCase {
    const char* name;
    bool support;
    QStringList extra;
    QString header_mode;
    QString invite_line; // empty: no such line
};

class SelfTestReport : public testing::TestWithParam<ReportCase> {};

// The report goes to everything after the first "=": every check in its order, each line ending
// in a newline, and a pass of this build's own libraries.
TEST_P(SelfTestReport, WrittenAfterTheFirstEqualsInItsOrder) {
    const ReportCase& c = GetParam();
    QTemporaryDir tmp;
    // Both the folder and the file have "=" in their names. In "--selftest=…/a=b/report=1.txt"
    // only the first one separates option from value, and a split at a later one would write the
    // report elsewhere.
    ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("a=b"))));
    const QString path = tmp.filePath(QStringLiteral("a=b/report=1.txt"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without a display the libXtst check has to report itself as skipped, which is compared word
    // for word below.
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.filePath(QStringLiteral("cfg")));
    // Both support variables may be inherited, so each is cleared or set here to leave the mode to
    // the table row.
    env.remove(QStringLiteral("QUORL_VURN_SUPPORT_FILE"));
    if (c.support)
        env.insert(QStringLiteral("QUORL_VURN_SUPPORT"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("QUORL_VURN_SUPPORT"));
    QProcess run;
    run.setProcessEnvironment(env);
    // Both checks are requested at once. The empty standard output shows that the self-test ran
    // and ended the program before the import check could print.
    run.start(QStringLiteral(VURN_BINARY),
              QStringList{QStringLiteral("--selftest=") + path, QStringLiteral("--import-check")} +
                  c.extra);
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_TRUE(run.readAllStandardOutput().isEmpty())
        << "the self-test comes before the import check";
    const QString report = read_text(path);
    EXPECT_EQ(run.exitCode(), 0) << report.toStdString();
    // A text that ends in a newline splits into one extra, empty piece at the end. The size check
    // makes it valid to take that piece, the header and the invite line away.
    QStringList lines = report.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.takeLast(), QString()) << "every line ends in a newline";
    EXPECT_TRUE(lines.takeFirst().startsWith(QStringLiteral("Quorl Vurn 0.3.2 (") + c.header_mode +
                                             ") Qt "));
    if (!c.invite_line.isEmpty()) {
        EXPECT_EQ(lines.takeFirst(), c.invite_line);
    }
    // One line per outside library, in the order of the kinds they serve.
    const QStringList expected = {
        "usrsctp: ",    "libnice: ", "libxcb: ",    "libXtst: ",   "libjpeg-turbo: ", "libwebp: ",
        "libyuv: ",     "libcurl: ", "libsecret: ", "CA bundle: ", "Qt WebSockets: ", "OpenSSL: ",
        "protocol: ok", "files: ok", "consts: ",    "RESULT: OK"};
    // With the header and any invite line taken off, the positions match the expected list in
    // every mode: index 3 is libXtst and index 14 is consts. The fatal check keeps the indexing
    // below in range.
    ASSERT_EQ(lines.size(), expected.size()) << report.toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Only the start is compared, because what follows, such as a library's version, differs
        // between machines.
        EXPECT_TRUE(lines[i].startsWith(expected[i])) << lines[i].toStdString();
        EXPECT_FALSE(lines[i].contains(QStringLiteral("ГРЕШКА"))) << lines[i].toStdString();
    }
    EXPECT_EQ(lines[3], QStringLiteral("libXtst: (без дисплей — пропуснат)"));
    // The first 8 characters are the label "consts: ", and the rest is a JSON object.
    const QJsonObject consts = QJsonDocument::fromJson(lines[14].mid(8).toUtf8()).object();
    // QJsonObject returns its keys sorted, with capitals before small letters, so "message" comes
    // last. An added or lost key fails the comparison.
    EXPECT_EQ(consts.keys(), (QStringList{"APP_ID", "APP_VERSION", "CODE_LINUX", "CODE_WINDOWS",
                                          "DEFAULT_BASE_URL", "PREFIX", "RELEASE_PUBLIC_KEY",
                                          "SUPPORT_MODE", "message"}));
    EXPECT_EQ(consts.value("message"), "quorl-release-v1\np\n1.2.3\nab\n7");
    // Derived from the header and not from the support field, which is false in the row that
    // switches support on by argument.
    EXPECT_EQ(consts.value("SUPPORT_MODE"), c.header_mode != "quorl_vurn_linux");
    EXPECT_EQ(consts.value("CODE_LINUX"), c.header_mode == "quorl_vurn_linux"
                                              ? "quorl_vurn_linux"
                                              : "quorl_vurn_support_linux");
}

// The last row leaves the variable unset and asks for support with "--support". Its token is given
// as Ab12Cd34 and reported in capitals, AB12CD34, while a support start without a token reports
// "-".
INSTANTIATE_TEST_SUITE_P(Cases, SelfTestReport,
                         testing::Values(ReportCase{"normal", false, {}, "quorl_vurn_linux", ""},
                                         ReportCase{"support_no_token",
                                                    true,
                                                    {},
                                                    "Бърза помощ (support)",
                                                    "invite token from file name: -"},
                                         ReportCase{"support_invite",
                                                    false,
                                                    {"--support", "--invite=Ab12Cd34"},
                                                    "Бърза помощ (support)",
                                                    "invite token from file name: AB12CD34"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// vurn-support as a process of its own against the real rendezvous service, without a display of
// its own (offscreen): what a start leaves on the computer, and how fast the end is when the
// service has gone or hangs.

#include "session/e2e/headless_process.h"

#include "app/vault.h"
#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

using namespace std::chrono_literals;
using testing_support::wait_for;

namespace {

QStringList files_below(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    return out;
}

class SupportProcess : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.running()) << service.log().toStdString(); }
    void TearDown() override {
        ::kill(static_cast<pid_t>(service.pid()), SIGCONT);
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    QString log() const {
        return testing_support::read_text(home.filePath("quorl-vurn-support/vurn.log"));
    }
    // Starts vurn-support and waits for its temporary code.
    QString start() {
        QProcessEnvironment env = e2e::client_env(service.base_url(), QString());
        env.insert("XDG_CONFIG_HOME", home.path());
        env.insert("QUORL_VURN_SUPPORT_FILE", "");
        // The single-instance channel lives in the temporary folder: one of the test's own, so
        // that tests running side by side do not meet there.
        env.insert("TMPDIR", home.path());
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VURN_SUPPORT), {});
        if (!program.waitForStarted(10000))
            return {};
        static const QRegularExpression code(QStringLiteral("Временният код: (\\d{9})"));
        QString found;
        const qsizetype seen = log().size();
        wait_for(
            [&] {
                const QRegularExpressionMatch m = code.match(log().mid(seen));
                found = m.hasMatch() ? m.captured(1) : QString();
                return !found.isEmpty() || program.state() == QProcess::NotRunning;
            },
            20s);
        return found;
    }
    // The system asks twice to end (as a logout does); the milliseconds until the process is
    // gone, or -1 when it is still there after 15 s.
    qint64 end_twice() {
        QElapsedTimer took;
        took.start();
        program.terminate();
        program.terminate();
        if (!program.waitForFinished(15000))
            return -1;
        return took.elapsed();
    }

    QTemporaryDir home;
    testing_support::Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
    QProcess program;
};

TEST_F(SupportProcess, EveryStartHasANewCodeAndLeavesOnlyItsLog) {
    QStringList codes;
    for (int run = 0; run < 2; ++run) {
        const QString code = start();
        ASSERT_EQ(code.size(), 9) << log().toStdString();
        codes << code;
        ASSERT_GE(end_twice(), 0);
        EXPECT_EQ(program.exitCode(), 0) << log().toStdString();
    }
    EXPECT_NE(codes[0], codes[1]);
    EXPECT_EQ(files_below(home.path()), QStringList{"quorl-vurn-support/vurn.log"})
        << "no settings, no secret-store fallback file";
    // The secret store (the test run's own) holds no token under either mode's name.
    for (const QString& code : codes)
        for (const char* id : {"quorl_vurn_support", "quorl_vurn"})
            EXPECT_EQ(vault::get(QString::fromLatin1(id) + '@' + service.base_url(), code),
                      QString());
    const QString devices = service.admin({"device", "list"});
    EXPECT_EQ(devices.count(QRegularExpression("support +closed")), 2)
        << "each code closed at its end\n"
        << devices.toStdString();
}

struct GoneCase {
    const char* name;
    int signal; // what happens to the service before the end
};

class ServiceGone : public SupportProcess, public testing::WithParamInterface<GoneCase> {};

// The end does not wait for a service that is gone (its calls are refused) or frozen (its calls
// never get an answer): within 4 s the process is over, cleanly.
TEST_P(ServiceGone, TheEndIsOverWithinFourSeconds) {
    ASSERT_EQ(start().size(), 9) << log().toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(service.pid()), GetParam().signal), 0);
    const qint64 took = end_twice();
    ASSERT_GE(took, 0) << log().toStdString();
    EXPECT_LT(took, 4000) << log().toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(log().count("Край на бързата помощ"), 1) << "the end ran once";
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceGone,
                         testing::Values(GoneCase{"killed", SIGKILL}, GoneCase{"frozen", SIGSTOP}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

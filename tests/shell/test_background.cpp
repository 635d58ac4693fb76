// The program itself, started as a computer that waits for viewers: `vurn --background` against
// the real rendezvous service, with its own data folder, its own X server and the test run's
// secret store. It must register, keep its code in the settings and its token only in the secret
// store, keep both across a hand-over and a restart, and let a viewer in with the access password.

#include "host/private_x.h"
#include "session/e2e/headless_process.h"
#include "session/passwords.h"

#include "app/appenv.h"
#include "app/vault.h"
#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

const char PASSWORD[] = "сиво-небе-42";

class Background : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        ASSERT_TRUE(service.running()) << service.log().toStdString();
        home = tmp.filePath("host");
        ASSERT_TRUE(QDir().mkpath(home));
        // This process writes the host's access password where the program will read it.
        config_home.emplace("XDG_CONFIG_HOME", home.toUtf8());
        base_url.emplace("QUORL_BASE_URL", service.base_url().toUtf8());
        appenv::init({});
        Unattended::set_password(QString::fromUtf8(PASSWORD));
        ASSERT_TRUE(Unattended::enabled());
    }

    void TearDown() override {
        for (QProcess* p : {&program, &second}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000))
                    p->kill();
                p->waitForFinished(5000);
            }
        }
        if (viewer) {
            EXPECT_EQ(viewer->quit(), 0) << viewer->log();
        }
        if (HasFailure())
            std::fprintf(stderr, "==== vurn.log ====\n%s\n", log().c_str());
        Unattended::clear();
    }

    QProcessEnvironment env(bool with_display) const {
        QProcessEnvironment e =
            e2e::client_env(service.base_url(), with_display ? x.display() : QString());
        if (with_display)
            e.insert("XDG_CONFIG_HOME", home);
        return e;
    }

    void start(QProcess& p, const QStringList& args) {
        p.setProcessEnvironment(env(true));
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(VURN_BINARY), args);
        ASSERT_TRUE(p.waitForStarted(10000));
    }

    // The settings as the program wrote them, read fresh from its file.
    QString stored_code() const {
        QSettings store(QDir(home).filePath("Quorl/QuorlVurn.conf"), QSettings::IniFormat);
        return store.value("device_code").toString();
    }
    QString token(const QString& code) const {
        return vault::get(appenv::APP_ID + QLatin1Char('@') + service.base_url(), code);
    }
    std::string log() const {
        QFile f(QDir(home).filePath("quorl-vurn/vurn.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("(no log)");
    }
    static QByteArray file_text(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    testing_support::PrivateX x{1280, 720};
    testing_support::Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
    QTemporaryDir tmp;
    QString home;
    std::optional<ScopedEnv> config_home;
    std::optional<ScopedEnv> base_url;
    QProcess program;
    QProcess second;
    std::unique_ptr<e2e::Headless> viewer;
};

TEST_F(Background, RegistersKeepsItsIdentityAndAdmitsTheAccessPassword) {
    start(program, {"--background"});
    ASSERT_TRUE(wait_for([&] { return !stored_code().isEmpty(); }, 20s)) << log();
    const QString code = stored_code();
    EXPECT_EQ(code.size(), 9);

    // The token: in the secret store, and in no file of the data folder, the settings or the log.
    ASSERT_TRUE(wait_for([&] { return !token(code).isEmpty(); }, 10s));
    const QByteArray secret = token(code).toUtf8();
    int files = 0;
    QDirIterator every(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (every.hasNext()) {
        const QString path = every.next();
        ++files;
        EXPECT_FALSE(file_text(path).contains(secret)) << path.toStdString();
    }
    EXPECT_GE(files, 2) << "the settings and the log at least";

    // A second start hands over to the running copy and ends at once.
    start(second, {});
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_TRUE(wait_for([&] {
        return QByteArray::fromStdString(log()).contains("Заявка от ново пускане");
    })) << "the running copy got the request";
    EXPECT_EQ(stored_code(), code);

    // Only the right password lets a viewer in.
    {
        e2e::Headless wrong(
            QStringLiteral(VURN_HEADLESS),
            QStringList{"--dial", code, "--password", "не-е-тази", "--poll-ms", "300"}, env(false),
            tmp.filePath("wrong"));
        const std::optional<QJsonObject> ended = wrong.wait("ended", {}, 60s);
        ASSERT_TRUE(ended.has_value()) << wrong.log();
        EXPECT_EQ(ended->value("reason").toString(), "wrong_password");
        EXPECT_TRUE(e2e::states(wrong).indexOf("active") < 0) << wrong.log();
        EXPECT_EQ(wrong.quit(), 0);
    }

    // A viewer that knows the access password gets in without anyone at this computer, and the
    // picture arrives.
    viewer = std::make_unique<e2e::Headless>(
        QStringLiteral(VURN_HEADLESS),
        QStringList{"--dial", code, "--password", QString::fromUtf8(PASSWORD), "--poll-ms", "300"},
        env(false), tmp.filePath("viewer"));
    ASSERT_TRUE(viewer->wait(
        "state", [](const QJsonObject& e) { return e.value("state") == QLatin1String("active"); },
        60s))
        << viewer->log();
    EXPECT_TRUE(viewer->wait("frame", {}, 20s).has_value()) << viewer->log();

    // Asked to end by the system (logout, shutdown), it ends as its Quit does: the viewer hears
    // the goodbye at once instead of waiting for the link to fall silent.
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const std::optional<QJsonObject> ended = viewer->wait("ended", {}, 5s);
    ASSERT_TRUE(ended.has_value()) << viewer->log();
    EXPECT_NE(ended->value("reason").toString(), "failed") << viewer->log();
    EXPECT_EQ(viewer->quit(), 0) << viewer->log();
    viewer.reset();

    // Started again, it is the same computer to the service: same code, no new registration.
    start(program, {"--background"});
    ASSERT_TRUE(wait_for(
        [&] {
            return QByteArray::fromStdString(log()).count("Кодът на този компютър: " +
                                                          code.toUtf8()) >= 2;
        },
        20s))
        << log();
    EXPECT_EQ(stored_code(), code);
    const QString devices = service.admin({"device", "list"});
    EXPECT_EQ(devices.count(QStringLiteral("\n")), 3) << "this computer and the two viewers\n"
                                                      << devices.toStdString();
    EXPECT_TRUE(devices.startsWith(code) || devices.contains("\n" + code)) << devices.toStdString();
}

} // namespace

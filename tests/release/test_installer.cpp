// The update installer end to end: the rendezvous service offers a build signed with the release
// tool, the installer downloads it beside the program file, waits while a session is active,
// replaces the file when quiet and starts it; forged, unsigned and changed builds are refused.

#include "app/i18n.h"
#include "release/installer.h"
#include "release/offer.h"
#include "service/api.h"
#include "signer.h"
#include "support/http_responder.h"
#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using testing_support::BackgroundCallsDone;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpResponder;
using testing_support::read_text;
using testing_support::ReleaseKey;
using testing_support::Rendezvous;
using testing_support::ScopedEnv;
using testing_support::wait_for;
using testing_support::write_file;

const QString PRODUCT = QStringLiteral("quorl_vurn_linux");
const QString SIGN_TOOL = QStringLiteral(VURN_SOURCE_DIR "/scripts/sign-release");

// The new build: it writes down how it was started, its environment and its open files.
const QByteArray NEW_BUILD = R"(#!/bin/sh
here=$(dirname "$0")
{ echo "version 0.4.0"; for a in "$@"; do echo "arg $a"; done; } > "$here/restarted.part"
env > "$here/restarted.env"
ls -l /proc/$$/fd > "$here/restarted.fds"
mv "$here/restarted.part" "$here/restarted.txt"
)";
const QByteArray OLD_BUILD = "#!/bin/sh\necho 0.3.2\n";

// Runs the release tool; its standard output, trimmed.
QString sign_tool(const QStringList& args) {
    QProcess tool;
    tool.start(SIGN_TOOL, args);
    if (!tool.waitForFinished(20000) || tool.exitCode() != 0) {
        ADD_FAILURE() << "sign-release " << args.join(' ').toStdString() << ": "
                      << tool.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// A folder with the running program file, and what the installer's creator sees of it.
struct Program {
    QTemporaryDir dir;
    QString exe = write_file(dir.filePath("vurn"), OLD_BUILD);
    bool quiet = false;
    int quiet_asked = 0;
    int restarts_prepared = 0;
    bool ended = false;
    std::vector<std::pair<QString, QString>> notices;

    Program() {
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    release::InstallerHooks hooks() {
        return {[this] {
                    ++quiet_asked;
                    return quiet;
                },
                [this](const QString& title, const QString& text) {
                    notices.emplace_back(title, text);
                },
                [this] { ++restarts_prepared; }};
    }
    release::InstallerOptions options(const QString& base_url, const QString& key) {
        release::InstallerOptions o;
        o.enabled = true;
        o.exe_path = exe;
        o.base_url = base_url;
        o.product = PRODUCT;
        o.current_version = QStringLiteral("0.3.2");
        o.public_key = key;
        o.apply_interval_ms = 20;
        o.end_process = [this] { ended = true; };
        return o;
    }
    QString new_file() const { return exe + QStringLiteral(".new"); }
};

const std::pair<QString, QString> UNSIGNED_NOTICE{
    QStringLiteral("Quorl Vurn"), i18n::tr("Новата версия не е подписана — не е инсталирана.")};

// The service with one registered device that asks for its product's release.
struct Service {
    QTemporaryDir dir;
    Rendezvous rendezvous{QStringLiteral(VURN_RENDEZVOUS)};
    Api api{rendezvous.base_url()};

    QJsonObject publish_and_offer(const QString& file, const QString& signature) {
        rendezvous.admin({"release", "publish", PRODUCT, "0.4.0", file, "--signature", signature,
                          "--file-name", "vurn"});
        api.register_device(QStringLiteral("Тест"), QStringLiteral("machine"));
        return release::offered_release(api, PRODUCT);
    }
};

TEST(UpdateEndToEnd, ASignedNewerBuildWaitsForQuietThenReplacesTheProgramAndRestartsIt) {
    Service service;
    ASSERT_TRUE(service.rendezvous.running()) << service.rendezvous.log().toStdString();
    Program program;
    const QString build = write_file(service.dir.filePath("vurn"), NEW_BUILD);
    const QString key_file = service.dir.filePath("release.pem");
    const QString public_key = sign_tool({"--new-key", key_file});
    const QString signature =
        sign_tool({key_file, build, "--version", "0.4.0"}).section(QLatin1Char(' '), 0, 0);
    ASSERT_FALSE(signature.isEmpty());
    const QJsonObject offer = service.publish_and_offer(build, signature);
    ASSERT_EQ(offer.value("version"), "0.4.0");

    // What the new process must not inherit: a descriptor left open, a loader path.
    const QByteArray canary = QFile::encodeName(program.dir.filePath("canary-descriptor"));
    const int open_file = ::open(canary.constData(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(open_file, 0);
    const ScopedEnv loader("LD_LIBRARY_PATH", "/canary-loader-path");

    BackgroundCallsDone calls_done;
    release::UpdateInstaller installer(program.hooks(),
                                       program.options(service.rendezvous.base_url(), public_key));
    QSignalSpy ready(&installer, &release::UpdateInstaller::update_ready);
    installer._download(offer);
    EXPECT_TRUE(installer.busy());
    ASSERT_TRUE(wait_for([&] { return installer.pending(); }));
    EXPECT_FALSE(installer.busy());
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.at(0).at(1).toString(), program.new_file());

    // A session is active: the timer keeps asking, and nothing changes.
    const int asked = program.quiet_asked;
    ASSERT_TRUE(wait_for([&] { return program.quiet_asked >= asked + 3; }));
    EXPECT_TRUE(installer.pending());
    EXPECT_EQ(read_text(program.exe).toUtf8(), OLD_BUILD);
    EXPECT_TRUE(program.notices.empty());
    EXPECT_EQ(program.restarts_prepared, 0);

    program.quiet = true;
    ASSERT_TRUE(wait_for([&] { return program.ended; }));
    ::close(open_file);
    EXPECT_FALSE(installer.pending());
    EXPECT_EQ(read_text(program.exe).toUtf8(), NEW_BUILD);
    EXPECT_EQ(QFileInfo(program.exe).permissions() & 0x7777,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                  QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup |
                  QFile::ReadOther | QFile::ExeOther);
    EXPECT_FALSE(QFile::exists(program.new_file()));
    EXPECT_EQ(program.notices,
              (std::vector<std::pair<QString, QString>>{
                  {"Quorl Vurn", i18n::tr("Обновено до версия {v}.", {{"v", "0.4.0"}})}}));
    EXPECT_EQ(program.restarts_prepared, 1);

    // The replaced file runs as the new version, hidden, in a clean environment.
    const QString restarted = program.dir.filePath("restarted.txt");
    ASSERT_TRUE(wait_for([&] { return QFile::exists(restarted); }));
    EXPECT_EQ(read_text(restarted), "version 0.4.0\narg --background\narg --after-update\n");
    const QString env = read_text(program.dir.filePath("restarted.env"));
    EXPECT_FALSE(env.contains("canary-loader-path")) << env.toStdString();
    EXPECT_TRUE(env.contains("\nHOME=") || env.startsWith("HOME=")) << env.toStdString();
    const QString fds = read_text(program.dir.filePath("restarted.fds"));
    EXPECT_FALSE(fds.isEmpty());
    EXPECT_FALSE(fds.contains("canary-descriptor")) << fds.toStdString();
}

TEST(UpdateEndToEnd, AForgedBuildIsRefusedWithTheNoticeOnceAndDeleted) {
    Service service;
    ASSERT_TRUE(service.rendezvous.running()) << service.rendezvous.log().toStdString();
    Program program;
    const QString build = write_file(service.dir.filePath("vurn"), NEW_BUILD);
    const ReleaseKey release_key, other_key;
    const QJsonObject offer =
        service.publish_and_offer(build, other_key.sign_file(PRODUCT, "0.4.0", build));

    BackgroundCallsDone calls_done;
    release::UpdateInstaller installer(
        program.hooks(), program.options(service.rendezvous.base_url(), release_key.public_b64()));
    QSignalSpy refused(&installer, &release::UpdateInstaller::refused);
    program.quiet = true;
    for (int round = 0; round < 2; ++round) {
        installer._download(offer);
        ASSERT_TRUE(installer.busy()) << "round " << round;
        ASSERT_TRUE(wait_for([&] { return !installer.busy(); }));
        EXPECT_FALSE(QFile::exists(program.new_file())) << "round " << round;
    }
    ASSERT_EQ(refused.count(), 1) << "reported once per version and reason";
    EXPECT_EQ(refused.at(0).at(1).toString(), "bad_signature");
    EXPECT_EQ(program.notices, std::vector{UNSIGNED_NOTICE});
    EXPECT_FALSE(installer.pending());
    EXPECT_EQ(read_text(program.exe).toUtf8(), OLD_BUILD);
    EXPECT_FALSE(program.ended);
}

// ---- refusals before any download, against a service that counts what it is asked ----

struct PreCase {
    const char* name;
    std::function<void(QJsonObject&)> change;
    bool packaged;
    const char* reported; // nullptr: not reported
    bool notice;
};

class BeforeDownload : public testing::TestWithParam<PreCase> {};

TEST_P(BeforeDownload, NothingIsFetched) {
    const PreCase& c = GetParam();
    HttpResponder files([](const HttpRequest&) {
        return HttpReply{200, NEW_BUILD, "application/octet-stream"};
    });
    Program program;
    const ReleaseKey key;
    QJsonObject offer{{"version", "0.4.0"},
                      {"download_url", files.base_url() + "/releases/1/vurn"},
                      {"signature", key.sign(release::message(PRODUCT, "0.4.0", "00", 1))},
                      {"sha256", "00"},
                      {"size", 1}};
    c.change(offer);
    auto options = program.options(files.base_url(), key.public_b64());
    options.enabled = c.packaged;
    release::UpdateInstaller installer(program.hooks(), options);
    QSignalSpy refused(&installer, &release::UpdateInstaller::refused);
    installer._download(offer);
    installer._download(offer);
    EXPECT_FALSE(installer.busy());
    EXPECT_TRUE(files.requests().empty());
    ASSERT_EQ(refused.count(), c.reported ? 1 : 0);
    if (c.reported) {
        EXPECT_EQ(refused.at(0).at(1).toString(), c.reported);
    }
    EXPECT_EQ(program.notices.size(), c.notice ? 1u : 0u);
    EXPECT_FALSE(QFile::exists(program.new_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BeforeDownload,
    testing::Values(
        PreCase{"unsigned", [](QJsonObject& o) { o.remove("signature"); }, true, "unsigned", true},
        PreCase{"off_the_service",
                [](QJsonObject& o) { o["download_url"] = "http://mirror.test/releases/1/vurn"; },
                true, "bad_url", false},
        PreCase{"unknown_format", [](QJsonObject& o) { o["signed_message_version"] = "v2"; }, true,
                "unknown_format", false},
        PreCase{"line_feed_in_version", [](QJsonObject& o) { o["version"] = "0.4.0\n"; }, true,
                "no_version", false},
        PreCase{"not_newer", [](QJsonObject& o) { o["version"] = "0.3.2"; }, true, nullptr, false},
        PreCase{"no_download_url", [](QJsonObject& o) { o.remove("download_url"); }, true, nullptr,
                false},
        PreCase{"development_build", [](QJsonObject&) {}, false, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A checked download that changes before a quiet moment comes is checked again and refused.
TEST(UpdateInstaller, AFileChangedWhileWaitingIsRefusedAndDeleted) {
    HttpResponder files([](const HttpRequest&) {
        return HttpReply{200, NEW_BUILD, "application/octet-stream"};
    });
    Program program;
    const ReleaseKey key;
    const QString build = write_file(program.dir.filePath("build"), NEW_BUILD);
    const auto [digest, size] = release::file_digest(build);
    const QJsonObject offer{{"version", "0.4.0"},
                            {"download_url", files.base_url() + "/releases/1/vurn"},
                            {"signature", key.sign_file(PRODUCT, "0.4.0", build)},
                            {"sha256", digest},
                            {"size", size}};
    BackgroundCallsDone calls_done;
    release::UpdateInstaller installer(program.hooks(),
                                       program.options(files.base_url(), key.public_b64()));
    QSignalSpy refused(&installer, &release::UpdateInstaller::refused);
    installer._download(offer);
    ASSERT_TRUE(wait_for([&] { return installer.pending(); }));
    write_file(program.new_file(), "#!/bin/sh\necho forged\n");
    program.quiet = true;
    ASSERT_TRUE(wait_for([&] { return !installer.pending(); }));
    ASSERT_EQ(refused.count(), 1);
    EXPECT_EQ(refused.at(0).at(1).toString(), "sha256_mismatch");
    EXPECT_EQ(program.notices, std::vector{UNSIGNED_NOTICE});
    EXPECT_FALSE(QFile::exists(program.new_file()));
    EXPECT_EQ(read_text(program.exe).toUtf8(), OLD_BUILD);
    EXPECT_FALSE(program.ended);
    EXPECT_EQ(program.restarts_prepared, 0);
}

TEST(UpdateInstaller, AFailedDownloadIsLoggedAndDroppedWithoutANotice) {
    HttpResponder files([](const HttpRequest&) {
        return HttpReply{404, "{}", "application/json"};
    });
    Program program;
    const ReleaseKey key;
    const QJsonObject offer{{"version", "0.4.0"},
                            {"download_url", files.base_url() + "/releases/1/vurn"},
                            {"signature", key.sign(release::message(PRODUCT, "0.4.0", "00", 1))}};
    testing_support::LogCapture log;
    BackgroundCallsDone calls_done;
    release::UpdateInstaller installer(program.hooks(),
                                       program.options(files.base_url(), key.public_b64()));
    installer._download(offer);
    ASSERT_TRUE(wait_for([&] { return !installer.busy(); }));
    EXPECT_EQ(log.count("Сваляне на новата версия: "), 1);
    EXPECT_TRUE(program.notices.empty());
    EXPECT_FALSE(installer.pending());
    EXPECT_FALSE(QFile::exists(program.new_file()));
    // The same offer is fetched again later.
    installer._download(offer);
    ASSERT_TRUE(wait_for([&] { return !installer.busy(); }));
    EXPECT_EQ(files.count("GET", "/releases/1/vurn"), 2);
}

} // namespace

/*
 * Checks how the service address, the mode, the data folder, the support token and the per-mode
 * names are derived from environment variables and the command line. The table-driven suites call
 * the functions of appenv::rule with plain values, so they depend on no process state. The other
 * tests set variables through ScopedEnv and call the appenv functions that read them. The Modes
 * test calls init, which changes the process-wide SUPPORT_MODE, APP_NAME and APP_ID; its calls
 * therefore have a fixed order, and it finishes in normal mode.
 */
#include "app/appenv.h"
#include "shell/single_instance.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testing_support::ScopedEnv;

namespace {

struct UrlCase {
    const char* name;
    QString env;
    QString expected;
};

class BaseUrlRule : public testing::TestWithParam<UrlCase> {};

TEST_P(BaseUrlRule, TrailingSlashesGo) {
    EXPECT_EQ(appenv::rule::base_url(GetParam().env), GetParam().expected);
}

// The first case passes its expected value through the rule as well, so it holds whether or not
// the built-in address is written with a slash at its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseUrlRule,
    testing::Values(UrlCase{"unset_gives_default", "",
                            appenv::rule::base_url(appenv::DEFAULT_BASE_URL)},
                    UrlCase{"one_slash", "http://127.0.0.1:8000/", "http://127.0.0.1:8000"},
                    UrlCase{"double_slash", "https://vurn.example//", "https://vurn.example"},
                    UrlCase{"path_kept", "https://vurn.example/api///", "https://vurn.example/api"},
                    UrlCase{"plain_http", "http://localhost:9", "http://localhost:9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two different settings in one process must both take effect, which a value read once and kept
// would not allow. The inner block destroys the first override before the second one is made.
TEST(BaseUrl, ReadsTheEnvironmentOnEachCall) {
    {
        ScopedEnv env("QUORL_BASE_URL", "http://127.0.0.1:8123/");
        EXPECT_EQ(appenv::base_url(), QStringLiteral("http://127.0.0.1:8123"));
    }
    ScopedEnv empty("QUORL_BASE_URL", "");
    EXPECT_FALSE(appenv::base_url().endsWith(QLatin1Char('/')));
    EXPECT_TRUE(appenv::base_url().startsWith(QLatin1String("https://")))
        << "the built-in service is reached over HTTPS";
    EXPECT_EQ(appenv::service_host(QStringLiteral("http://127.0.0.1:8123")),
              QStringLiteral("127.0.0.1:8123"));
    EXPECT_EQ(appenv::service_host(QStringLiteral("https://a//b.example")),
              QStringLiteral("b.example"));
}

struct ModeCase {
    const char* name;
    QString env;
    QStringList args;
    bool support;
};

class SupportModeRule : public testing::TestWithParam<ModeCase> {};

// The variable has to be exactly "1": " 1" is not trimmed and "01" is not read as a number. The
// flag has to be a whole argument, at whatever position, so "--support=1" and "--supported" leave
// the mode normal.
TEST_P(SupportModeRule, OnlyOneOrTheFlag) {
    EXPECT_EQ(appenv::rule::support_mode(GetParam().env, GetParam().args), GetParam().support);
}

INSTANTIATE_TEST_SUITE_P(Cases, SupportModeRule,
                         testing::Values(ModeCase{"env_one", "1", {}, true},
                                         ModeCase{"env_true", "true", {}, false},
                                         ModeCase{"env_yes", "yes", {}, false},
                                         ModeCase{"env_01", "01", {}, false},
                                         ModeCase{"env_blank_one", " 1", {}, false},
                                         ModeCase{"flag", "", {"--background", "--support"}, true},
                                         ModeCase{"flag_with_value", "", {"--support=1"}, false},
                                         ModeCase{"longer_flag", "", {"--supported"}, false},
                                         ModeCase{"nothing", "", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StunCase {
    const char* name;
    QString env;
    // Compared only when use_default is false. An empty list is then a real expectation, as in the
    // "only_commas" case.
    QStringList expected; // empty with use_default: the built-in list
    bool use_default;
};

class StunRule : public testing::TestWithParam<StunCase> {};

// Items are trimmed and empty ones dropped: "stun:a:1,,stun:b:2," gives two servers. A value of
// ",,," gives no servers at all and does not fall back to the built-in list.
TEST_P(StunRule, SplitsAtCommas) {
    const QStringList list = appenv::rule::stun_servers(GetParam().env);
    if (GetParam().use_default) {
        // This must stop the test on failure, because the comparison after the loop indexes both
        // elements.
        ASSERT_EQ(list.size(), 2);
        for (const QString& url : list) {
            EXPECT_TRUE(url.startsWith(QLatin1String("stun:"))) << url.toStdString();
            EXPECT_TRUE(url.endsWith(QLatin1String(":19302"))) << url.toStdString();
        }
        EXPECT_NE(list[0], list[1]);
    } else {
        EXPECT_EQ(list, GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StunRule,
    testing::Values(StunCase{"unset", "", {}, true},
                    StunCase{"two", "stun:a:1,stun:b:2", {"stun:a:1", "stun:b:2"}, false},
                    StunCase{"only_commas", ",,,", {}, false},
                    StunCase{"empty_items", "stun:a:1,,stun:b:2,", {"stun:a:1", "stun:b:2"}, false},
                    StunCase{"blanks", " stun:a:1 , stun:b:2", {"stun:a:1", "stun:b:2"}, false},
                    StunCase{"one", "stun:127.0.0.1:3478", {"stun:127.0.0.1:3478"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The platform is an input of the rule, so the Windows cases and the XDG cases both run on
// whichever system builds the tests.
struct DirCase {
    const char* name;
    bool windows;
    bool support;
    QString appdata;
    QString xdg;
    QString expected;
};

class DataDirRule : public testing::TestWithParam<DirCase> {};

// The home folder is fixed to /home/ana; it appears in the result only when the variable of the
// chosen platform is empty.
TEST_P(DataDirRule, BaseThenModeFolder) {
    const DirCase& c = GetParam();
    EXPECT_EQ(appenv::rule::data_dir(c.windows, c.support, c.appdata, c.xdg, "/home/ana"),
              c.expected);
}

// Each platform looks at its own variable and ignores the other: "C:/ignored" has no effect
// without the windows flag, nor has "/cfg" with it. The fallbacks are .config and AppData/Roaming
// below the home folder. The mode then picks the last folder, for example /cfg/quorl-vurn or
// /cfg/quorl-vurn-support.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirRule,
    testing::Values(
        DirCase{"xdg_set", false, false, "", "/cfg", "/cfg/quorl-vurn"},
        DirCase{"xdg_unset", false, false, "C:/ignored", "", "/home/ana/.config/quorl-vurn"},
        DirCase{"xdg_support", false, true, "", "/cfg", "/cfg/quorl-vurn-support"},
        DirCase{"xdg_unset_support", false, true, "", "", "/home/ana/.config/quorl-vurn-support"},
        DirCase{"appdata_set", true, false, "C:/Users/ana/AppData/Roaming", "/cfg",
                "C:/Users/ana/AppData/Roaming/Quorl Vurn"},
        DirCase{"appdata_unset", true, false, "", "/cfg", "/home/ana/AppData/Roaming/Quorl Vurn"},
        DirCase{"appdata_support", true, true, "D:/roam", "", "D:/roam/Quorl Vurn Support"}),
    [](const auto& info) { return std::string(info.param.name); });

// data_dir does more than compute a path: it creates the folder with all its missing parents, here
// a, b and c, and throws std::runtime_error when that fails.
TEST(DataDir, CreatesMissingParentsAndFailsWhenItCannot) {
    QTemporaryDir tmp;
    const QString base = tmp.filePath(QStringLiteral("a/b/c"));
    {
        ScopedEnv env("XDG_CONFIG_HOME", base.toUtf8());
        const QString dir = appenv::data_dir();
        EXPECT_EQ(dir, base + QStringLiteral("/quorl-vurn"));
        EXPECT_TRUE(QDir(dir).exists());
    }
    // A plain file stands where a parent folder would be needed, so nothing can be created below
    // it. Unlike missing permissions, this also fails for a privileged user.
    QFile blocker(tmp.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ScopedEnv env("XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("file/sub")).toUtf8());
    EXPECT_THROW(appenv::data_dir(), std::runtime_error);
}

struct TokenCase {
    const char* name;
    QStringList args;
    QString exe;
    QString support_file;
    QString token;
};

class SupportTokenRule : public testing::TestWithParam<TokenCase> {};

// The candidates are tried in order: the --invite argument, with the last one first, then the name
// of the executable, then support_file. One that does not fit is passed over, so "--invite=abc"
// still lets the executable's ab12cd34 win.
TEST_P(SupportTokenRule, FirstMatchingCandidate) {
    const TokenCase& c = GetParam();
    EXPECT_EQ(appenv::rule::support_token(c.args, c.exe, c.support_file), c.token);
}

// In a file name the token is exactly eight letters or digits after a dash, at the end apart from
// a suffix such as " (2)" and ".exe" in either case; the result is in upper case. Nine characters
// do not fit. "Supports" has the right length but is refused, as is "SuPpOrT1", because a
// candidate that starts with the word support is not a token.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupportTokenRule,
    testing::Values(
        TokenCase{"exe", {}, "QuorlVurn-Support-Ab12Cd34.exe", "", "AB12CD34"},
        TokenCase{"exe_upper_suffix", {}, "QuorlVurn-Support-ab12cd34.EXE", "", "AB12CD34"},
        TokenCase{"no_exe_suffix", {}, "QuorlVurn-Support-ab12cd34", "", "AB12CD34"},
        TokenCase{"download_suffix", {}, "QuorlVurn-Support-ab12cd34 (2).exe", "", "AB12CD34"},
        TokenCase{"no_token", {}, "QuorlVurn-Support.exe", "", ""},
        TokenCase{"nine_characters", {}, "QuorlVurn-Support-ab12cd345.exe", "", ""},
        TokenCase{"not_at_end", {}, "QuorlVurn-ab12cd34-x.exe", "", ""},
        TokenCase{"invite_before_exe",
                  {"--invite=zz99yy88"},
                  "QuorlVurn-Support-ab12cd34.exe",
                  "",
                  "ZZ99YY88"},
        TokenCase{"short_invite_then_exe",
                  {"--invite=abc"},
                  "QuorlVurn-Support-ab12cd34.exe",
                  "",
                  "AB12CD34"},
        TokenCase{
            "last_invite_first", {"--invite=aaaa1111", "--invite=bbbb2222"}, "", "", "BBBB2222"},
        TokenCase{"support_word_skipped",
                  {"--invite=SuPpOrT1"},
                  "",
                  "Download-qwer5678 (1).exe",
                  "QWER5678"},
        TokenCase{"support_word_alone", {}, "QuorlVurn-Supports.exe", "", ""},
        TokenCase{"support_file", {}, "", "QuorlVurn-Support-m0n1p2q3.exe", "M0N1P2Q3"},
        TokenCase{"nothing", {"--support"}, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Both modes on one machine share nothing: folder, settings, channel and secret-store names.
TEST(Modes, NormalAndQuickSupportShareNothing) {
    QTemporaryDir tmp;
    ScopedEnv env("XDG_CONFIG_HOME", tmp.path().toUtf8());
    // Pins the variable, so that the arguments given to look pick the mode and not the environment
    // the tests were started from.
    ScopedEnv mode("QUORL_VURN_SUPPORT", "");

    struct Seen {
        QString data_dir, settings_file, channel, app_id;
    };
    // init has to run first, because the settings, the folder and APP_ID read below depend on the
    // mode it sets. The results are returned as strings of their own, so they outlast the next
    // init.
    auto look = [](const QStringList& args) {
        appenv::init(args);
        auto store = appenv::settings();
        // Both modes write a different code under the same key. With a shared settings file the
        // second write would replace 111111111, and the last check of this test would notice.
        store->setValue(QStringLiteral("device_code"), appenv::SUPPORT_MODE
                                                           ? QStringLiteral("222222222")
                                                           : QStringLiteral("111111111"));
        store->sync();
        EXPECT_EQ(store->organizationName(), QStringLiteral("Quorl"));
        EXPECT_EQ(store->applicationName(), appenv::SUPPORT_MODE
                                                ? QStringLiteral("QuorlVurnSupport")
                                                : QStringLiteral("QuorlVurn"));
        return Seen{appenv::data_dir(), store->fileName(),
                    SingleInstance::channel_name(appenv::APP_ID, QStringLiteral("ana")),
                    appenv::APP_ID};
    };
    const Seen normal = look({});
    EXPECT_FALSE(appenv::SUPPORT_MODE);
    EXPECT_EQ(appenv::APP_NAME, QStringLiteral("Quorl Vurn"));
    const Seen support = look({QStringLiteral("--support")});
    EXPECT_TRUE(appenv::SUPPORT_MODE);
    EXPECT_EQ(appenv::APP_NAME, QStringLiteral("Quorl Vurn — Бърза помощ"));

    EXPECT_NE(normal.data_dir, support.data_dir);
    EXPECT_NE(normal.settings_file, support.settings_file);
    EXPECT_NE(normal.channel, support.channel);
    EXPECT_NE(normal.app_id, support.app_id);
    EXPECT_TRUE(normal.settings_file.startsWith(tmp.path()));

    // Back in normal mode, the code stored before the support run must still be there. This also
    // leaves the globals in normal mode for tests that run later in the process.
    appenv::init({});
    EXPECT_EQ(appenv::settings()->value(QStringLiteral("device_code")).toString(),
              QStringLiteral("111111111"));
}

TEST(LaunchCommand, IsTheRunningExecutable) {
    const QStringList command = appenv::launch_command();
    ASSERT_EQ(command.size(), 1);
    EXPECT_TRUE(QFileInfo(command[0]).isAbsolute());
    EXPECT_TRUE(QFileInfo(command[0]).isExecutable());
    // Ties the test to the name of its own binary; renaming the test target means changing this
    // text too.
    EXPECT_TRUE(command[0].endsWith(QLatin1String("test_appenv")));
}

} // namespace

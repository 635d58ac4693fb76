/*
 * Checks the desktop entry that starts the program at login, first the rules that build its
 * command, path and text, then set_enabled and is_enabled on real files. The state shared between
 * those calls is the entry on disk, so the registration tests point XDG_CONFIG_HOME at a temporary
 * folder before the first call and leave the user's own entry alone. launcher_argv reads the
 * command back with GLib's shell parser, which keeps the check independent of the code that wrote
 * the quotes.
 */
#include "app/appenv.h"
#include "app/autostart.h"
#include "app/platform.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

using testing_support::ScopedEnv;

namespace {

// The Exec value split as a desktop launcher splits it (shell quoting rules).
QStringList launcher_argv(const QString& exec) {
    gchar** argv = nullptr;
    GError* error = nullptr;
    QStringList out;
    // On success the caller owns the null-terminated argv and frees it with g_strfreev. On failure
    // only error is set; its message becomes the single element, so a failed comparison shows why
    // the text could not be parsed.
    if (g_shell_parse_argv(exec.toUtf8().constData(), nullptr, &argv, &error)) {
        for (gchar** arg = argv; *arg; ++arg)
            out << QString::fromUtf8(*arg);
        g_strfreev(argv);
    } else {
        out << QStringLiteral("unparsable: ") + QString::fromUtf8(error->message);
        g_error_free(error);
    }
    return out;
}

TEST(AutostartRule, EveryElementIsQuotedSoBlanksSurviveTheLauncher) {
    // The two adjacent blanks in the last path matter: a split at blanks would break the path in
    // two and lose them, while quoting brings back the very same element.
    const QStringList commands[] = {
        {"/usr/lib/quorl-vurn/vurn", "--background"},
        {"/home/ана/Моите програми/Quorl Vurn/vurn", "--background"},
        {"/opt/two  blanks/vurn"},
    };
    for (const QStringList& command : commands) {
        EXPECT_EQ(launcher_argv(autostart::rule::quoted(command)), command);
    }
    // Even an element without blanks is quoted, and a single blank separates the elements.
    EXPECT_EQ(autostart::rule::quoted({"/a b/vurn", "--background"}),
              QStringLiteral("\"/a b/vurn\" \"--background\""));
}

TEST(AutostartRule, FolderFromXdgConfigHomeElseHomeConfig) {
    EXPECT_EQ(autostart::rule::entry_path("/x/conf", "/home/u"),
              QStringLiteral("/x/conf/autostart/quorl-vurn.desktop"));
    EXPECT_EQ(autostart::rule::entry_path("", "/home/u"),
              QStringLiteral("/home/u/.config/autostart/quorl-vurn.desktop"));
}

TEST(AutostartRule, TheEntryHasItsSevenLinesInOrder) {
    const QByteArray entry =
        autostart::rule::desktop_entry(QStringLiteral("Quorl Vurn — Бърза помощ"),
                                       {QStringLiteral("/opt/q v/vurn"), "--background"});
    // The name is spelled as UTF-8 bytes, which pins the encoding of the entry whatever encoding
    // the compiler assumes for this source. The order of the lines counts, since the registration
    // test below picks them by index.
    EXPECT_EQ(entry, QByteArray("[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Quorl Vurn \xe2\x80\x94 \xd0\x91\xd1\x8a\xd1\x80\xd0\xb7"
                                "\xd0\xb0 \xd0\xbf\xd0\xbe\xd0\xbc\xd0\xbe\xd1\x89\n"
                                "Exec=\"/opt/q v/vurn\" \"--background\"\n"
                                "X-GNOME-Autostart-enabled=true\n"
                                "X-GNOME-Autostart-Delay=5\n"
                                "Terminal=false\n"));
}

// --- The registration in a private XDG_CONFIG_HOME ------------------------------------------

struct Case {
    const char* name;
    // What is in the configuration folder before the steps run.
    std::function<void(const QString& config)> before;
    std::vector<bool> steps; // set_enabled(each)
    // Steps before the last one must succeed in every case, whatever this says.
    bool throws;             // the last step throws
    // Also checked after a step that threw.
    bool enabled_after;
};

// For cases that start without even the configuration folder, so that enabling has to create the
// whole path.
void nothing(const QString&) {}

// Missing parent folders are created first, so a path below quorl-vurn.desktop turns that name
// into a folder. A failed ASSERT leaves only this helper: the failure is recorded, but the calling
// test goes on.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class Registration : public testing::TestWithParam<Case> {};

TEST_P(Registration, StepsLeaveTheEntryOrNone) {
    const Case& c = GetParam();
    QTemporaryDir tmp;
    // Only the path is chosen here; the folder does not exist until a case or set_enabled creates
    // it.
    const QString config = tmp.filePath("conf");
    ScopedEnv env("XDG_CONFIG_HOME", config.toUtf8());
    c.before(config);

    for (size_t i = 0; i < c.steps.size(); ++i) {
        const bool last = i + 1 == c.steps.size();
        if (last && c.throws) {
            try {
                autostart::set_enabled(c.steps[i]);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                // The error text has to contain the configuration path, so that the user can tell
                // which place failed.
                EXPECT_TRUE(QString::fromUtf8(error.what()).contains(config))
                    << "the text names the place: " << error.what();
            }
        } else {
            ASSERT_NO_THROW(autostart::set_enabled(c.steps[i]));
        }
    }

    EXPECT_EQ(autostart::is_enabled(), c.enabled_after);
    const QString path = config + "/autostart/quorl-vurn.desktop";
    EXPECT_EQ(autostart::entry_path(), path);
    // Without an enabled entry there are no lines to read. In "entry_cannot_be_removed" something
    // does exist at the path, but it is a folder, and is_enabled must not take it for an entry.
    if (!c.enabled_after)
        return;
    // Nothing else may lie beside the entry, such as a second copy or a leftover from replacing an
    // old one.
    EXPECT_EQ(QDir(config + "/autostart").entryList(QDir::Files | QDir::NoDotAndDotDot),
              QStringList{"quorl-vurn.desktop"});
    const QStringList lines = testing_support::read_text(path).split('\n');
    // Splitting at newlines yields an empty eighth piece after the last line. The indexes used
    // below rely on this count.
    ASSERT_EQ(lines.size(), 8) << "seven lines and a final newline";
    EXPECT_EQ(lines[0], QStringLiteral("[Desktop Entry]"));
    EXPECT_EQ(lines[2], QStringLiteral("Name=") + appenv::APP_NAME);
    ASSERT_TRUE(lines[3].startsWith("Exec="));
    // mid(5) drops "Exec=". The rest is compared after parsing, so the check holds for an
    // executable path with blanks too.
    EXPECT_EQ(launcher_argv(lines[3].mid(5)),
              (QStringList{platform::executable_path(), "--background"}));
    EXPECT_EQ(lines[7], QString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Registration,
    testing::Values(
        Case{"enable_creates_the_folders", nothing, {true}, false, true},
        Case{"enable_twice_leaves_one_entry", nothing, {true, true}, false, true},
        Case{"enable_replaces_an_old_entry",
             [](const QString& config) {
                 write(config + "/autostart/quorl-vurn.desktop", "[Desktop Entry]\nExec=/old\n");
             },
             {true},
             false,
             true},
        Case{"disable_removes_it", nothing, {true, false}, false, false},
        Case{"disable_without_entry_is_fine", nothing, {false}, false, false},
        Case{"other_entries_stay",
             [](const QString& config) { write(config + "/autostart/other.desktop", "x"); },
             {true, false},
             false,
             false},
        Case{"folder_cannot_be_made",
             [](const QString& config) { write(config + "/autostart", "a file, not a folder"); },
             {true},
             true,
             false},
        Case{"entry_cannot_be_removed",
             [](const QString& config) {
                 // A folder that is not empty sits where the entry belongs, so removing it as a
                 // file fails and set_enabled(false) has to throw.
                 write(config + "/autostart/quorl-vurn.desktop/inside", "x");
             },
             {false},
             true,
             false}),
    [](const auto& info) { return std::string(info.param.name); });

// is_enabled must look at the disk each time; a flag remembered from set_enabled would still say
// true here.
TEST(Registration, AnEntryDeletedByHandIsNoLongerEnabled) {
    QTemporaryDir tmp;
    ScopedEnv env("XDG_CONFIG_HOME", tmp.path().toUtf8());
    autostart::set_enabled(true);
    ASSERT_TRUE(autostart::is_enabled());
    ASSERT_TRUE(QFile::remove(autostart::entry_path()));
    EXPECT_FALSE(autostart::is_enabled());
}

TEST(Registration, AnEmptyXdgConfigHomeMeansTheHomeConfigFolder) {
    QTemporaryDir tmp;
    // HOME is redirected as well, because the fallback leads to the home folder and would
    // otherwise touch the user's real entry.
    ScopedEnv home("HOME", tmp.path().toUtf8());
    ScopedEnv env("XDG_CONFIG_HOME", "");
    autostart::set_enabled(true);
    EXPECT_TRUE(QFile::exists(tmp.filePath(".config/autostart/quorl-vurn.desktop")));
    autostart::set_enabled(false);
    EXPECT_FALSE(QFile::exists(tmp.filePath(".config/autostart/quorl-vurn.desktop")));
}

} // namespace

/*
 * Runs table-driven and single-case tests over the file transfer helpers in the files namespace:
 * where downloads go, which name a received file gets, how a size is printed and what text
 * explains an ended transfer. The tables pair inputs with exact expected results, and a
 * parameterized body turns one row into one named test. Cases that touch the disk work in their
 * own QTemporaryDir, and the folder lookup is steered by environment variables set before the
 * call. Situations that don't fit a table, such as a blocked folder, a dangling link or exhausted
 * numbers, have separate tests.
 */
#include "transfer/naming.h"

#include "app/i18n.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using testing_support::ScopedEnv;

// Missing parent folders are made first, so a relative name such as "photos/inner" also yields the
// folder "photos". The function returns void because ASSERT_TRUE leaves it with a plain return;
// that return ends this helper only, not the test that called it.
void write_file(const QString& path, const QByteArray& content = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    // The data is on disk once the helper returns, since the QFile destructor closes the file, so
    // code under test can read it straight away.
    file.write(content);
}

// "@" stands for the temporary folder; HOME is "@/home".
struct DirCase {
    // Becomes the last part of the test name through the lambda given to INSTANTIATE_TEST_SUITE_P.
    // GoogleTest accepts only ASCII letters, digits and underscores there, and names must be
    // unique within a suite.
    const char* name;
    // An empty string isn't the same input as nullptr: it leaves the variable set but without a
    // value, and the lookup is expected to move on to the file.
    const char* download_env; // nullptr: unset
    const char* config_env;   // nullptr: unset (then ~/.config)
    const char* user_dirs;    // nullptr: no file
    const char* expected;
};

class DownloadsDir : public testing::TestWithParam<DirCase> {};

TEST_P(DownloadsDir, FindsTheFolderAndCreatesItOnEveryCall) {
    const DirCase& c = GetParam();
    QTemporaryDir tmp;
    auto at = [&](const char* text) {
        // Decoding as UTF-8 keeps the Cyrillic folder names intact. Inputs and expected paths both
        // go through this lambda, so they agree on the random temporary path.
        return QString::fromUtf8(text).replace(QLatin1Char('@'), tmp.path());
    };
    // Keeps the lookup away from the real home folder. Nothing creates "@/home" here, so in the
    // no_file case the call has to build home, Downloads and the last folder itself.
    ScopedEnv home("HOME", at("@/home").toUtf8());
    ScopedEnv download("XDG_DOWNLOAD_DIR", c.download_env ? at(c.download_env).toUtf8() : "");
    // The guard above has already put an empty value in place, so the variable must be removed
    // afterwards to give a truly unset one.
    if (!c.download_env)
        qunsetenv("XDG_DOWNLOAD_DIR");
    ScopedEnv config("XDG_CONFIG_HOME", c.config_env ? at(c.config_env).toUtf8() : "");
    if (!c.config_env)
        qunsetenv("XDG_CONFIG_HOME");
    if (c.user_dirs) {
        // Follows the same rule as the lookup: XDG_CONFIG_HOME if given, otherwise .config under
        // HOME. For file_in_config_home the file lands in "@/cfg/user-dirs.dirs".
        const QString folder = c.config_env ? at(c.config_env) : at("@/home/.config");
        write_file(folder + "/user-dirs.dirs", at(c.user_dirs).toUtf8());
    }

    const QString expected = at(c.expected);
    EXPECT_EQ(files::downloads_dir(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    // Removes just the last folder and leaves its parents. The second call must then return the
    // same path and make the folder again, which a result remembered from the first call without a
    // new mkpath would not do.
    ASSERT_TRUE(QDir(expected).removeRecursively());
    EXPECT_EQ(files::downloads_dir(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir()) << "created again on the next call";
}

// The rows fix the order: a non-empty variable, then the first matching line of the file, then
// Downloads under home. The two sources treat home differently: "$HOME" in the variable is
// accepted and gives "@/home/Quorl Vurn", while the same value in the file, with or without a
// final slash, falls back to "@/home/Downloads/Quorl Vurn". A relative path in the file falls back
// too.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadsDir,
    testing::Values(
        DirCase{"environment", "@/dl", nullptr, nullptr, "@/dl/Quorl Vurn"},
        DirCase{"environment_beats_file", "@/dl", nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/other\"\n",
                "@/dl/Quorl Vurn"},
        DirCase{"environment_expands_variables", "$HOME/Изтеглени", nullptr, nullptr,
                "@/home/Изтеглени/Quorl Vurn"},
        DirCase{"environment_braced_variable", "${HOME}/b", nullptr, nullptr,
                "@/home/b/Quorl Vurn"},
        DirCase{"environment_is_not_checked", "$HOME", nullptr, nullptr, "@/home/Quorl Vurn"},
        DirCase{
            "empty_environment_reads_file", "", nullptr,
            "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Сваляне\"\n",
            "@/home/Сваляне/Quorl Vurn"},
        DirCase{"file_in_config_home", nullptr, "@/cfg", "XDG_DOWNLOAD_DIR=\"@/elsewhere\"\n",
                "@/elsewhere/Quorl Vurn"},
        DirCase{"file_line_with_blanks", nullptr, nullptr, "   XDG_DOWNLOAD_DIR=  \"$HOME/d\"  \n",
                "@/home/d/Quorl Vurn"},
        DirCase{"first_line_wins", nullptr, nullptr,
                "XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n",
                "@/home/one/Quorl Vurn"},
        DirCase{"commented_line_ignored", nullptr, nullptr, "#XDG_DOWNLOAD_DIR=\"$HOME/no\"\n",
                "@/home/Downloads/Quorl Vurn"},
        DirCase{"file_points_at_home", nullptr, nullptr, "XDG_DOWNLOAD_DIR=\"$HOME\"\n",
                "@/home/Downloads/Quorl Vurn"},
        DirCase{"file_points_at_home_with_slash", nullptr, nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n",
                "@/home/Downloads/Quorl Vurn"},
        DirCase{"file_relative_path", nullptr, nullptr, "XDG_DOWNLOAD_DIR=\"Downloads2\"\n",
                "@/home/Downloads/Quorl Vurn"},
        DirCase{"no_file", nullptr, nullptr, nullptr, "@/home/Downloads/Quorl Vurn"},
        DirCase{"file_without_the_line", nullptr, nullptr, "XDG_MUSIC_DIR=\"$HOME/m\"\n",
                "@/home/Downloads/Quorl Vurn"}),
    [](const auto& info) { return std::string(info.param.name); });

// A regular file can't have children, so creating a folder below it fails whatever the user's
// permissions are, even for root. Callers must be ready for std::runtime_error instead of an empty
// path.
TEST(DownloadsDirFailure, AFolderThatCannotBeCreatedRaises) {
    QTemporaryDir tmp;
    write_file(tmp.filePath("blocked")); // a file where the folder would go
    ScopedEnv download("XDG_DOWNLOAD_DIR", tmp.filePath("blocked").toUtf8());
    EXPECT_THROW(files::downloads_dir(), std::runtime_error);
}

struct UniqueCase {
    const char* name;
    // Paths relative to the temporary folder, created before the call; wanted and expected are
    // bare names that get joined to that folder.
    QStringList existing;
    QString wanted;
    QString expected;
};

class UniquePath : public testing::TestWithParam<UniqueCase> {};

TEST_P(UniquePath, FirstFreeName) {
    QTemporaryDir tmp;
    for (const QString& name : GetParam().existing)
        write_file(tmp.filePath(name));
    EXPECT_EQ(files::unique_path(tmp.path(), GetParam().wanted),
              tmp.path() + QLatin1Char('/') + GetParam().expected);
}

// The number goes before the last dot, so "a.tar.gz" turns into "a.tar (1).gz", but a leading dot
// doesn't start an extension and ".profile" gets its number at the end. Counting starts at 1 and
// takes the lowest free number: with "r.pdf" and "r (2).pdf" present the answer is "r (1).pdf". A
// folder blocks a name just as a file does.
INSTANTIATE_TEST_SUITE_P(
    Cases, UniquePath,
    testing::Values(
        UniqueCase{"free", {"other.pdf"}, "report.pdf", "report.pdf"},
        UniqueCase{"taken", {"report.pdf"}, "report.pdf", "report (1).pdf"},
        UniqueCase{"taken_twice", {"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        UniqueCase{"fills_a_gap", {"r.pdf", "r (2).pdf"}, "r.pdf", "r (1).pdf"},
        UniqueCase{"no_extension", {"README"}, "README", "README (1)"},
        UniqueCase{"dot_first", {".profile"}, ".profile", ".profile (1)"},
        UniqueCase{"last_dot_splits", {"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
        UniqueCase{"folder_counts", {"photos/inner"}, "photos", "photos (1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// QFileInfo::exists() follows links and reports false when the target is missing, so that check
// alone would hand out "x.txt". The link itself still occupies the name.
TEST(UniquePathLinks, ADanglingLinkCountsAsTaken) {
    QTemporaryDir tmp;
    ASSERT_TRUE(QFile::link(tmp.filePath("missing-target"), tmp.filePath("x.txt")));
    EXPECT_EQ(files::unique_path(tmp.path(), "x.txt"), tmp.filePath("x (1).txt"));
}

TEST(UniquePathFull, AllNumbersTakenFallsBackToTheTime) {
    QTemporaryDir tmp;
    write_file(tmp.filePath("r.pdf"));
    // Together with the plain "r.pdf" this uses up every candidate from 1 to 9999, leaving no
    // numbered name to find.
    for (int n = 1; n <= 9999; ++n)
        write_file(tmp.filePath(QStringLiteral("r (%1).pdf").arg(n)));
    // The clock may tick during the call, so the number is checked against readings taken on both
    // sides of it rather than one exact value. All are whole seconds since the epoch.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QString path = files::unique_path(tmp.path(), "r.pdf");
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    // The leading slash ties the match to the whole file name, and the captured digits are the
    // time that took the place of the counter.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral(R"(/r \((\d+)\)\.pdf$)")).match(path);
    ASSERT_TRUE(m.hasMatch()) << path.toStdString();
    EXPECT_GE(m.captured(1).toLongLong(), before);
    EXPECT_LE(m.captured(1).toLongLong(), after);
}

struct SizeCase {
    const char* name;
    // Needs 64 bits: 2147483648 is already one more than a signed 32-bit integer holds.
    std::int64_t bytes;
    QString expected;
};

class HumanSize : public testing::TestWithParam<SizeCase> {};

TEST_P(HumanSize, BinaryUnitsWithADecimalComma) {
    EXPECT_EQ(files::human_size(GetParam().bytes), GetParam().expected);
}

// The unit is picked from the byte count before rounding: 1048575 is below 1048576, so it stays in
// KB and 1023.999 prints as "1024,0 KB". One decimal is kept, so 10291 / 1024 = 10.05 and 10200 /
// 1024 = 9.96 both give "10,0 KB". Bytes have no decimal, negative sizes count as zero, and GB is
// the largest unit, so 5 << 40 gives 5120 GB.
INSTANTIATE_TEST_SUITE_P(
    Cases, HumanSize,
    testing::Values(
        SizeCase{"zero", 0, "0 B"}, SizeCase{"negative", -5, "0 B"},
        SizeCase{"below_a_kilobyte", 1023, "1023 B"}, SizeCase{"one_kilobyte", 1024, "1,0 KB"},
        SizeCase{"one_and_a_half", 1536, "1,5 KB"}, SizeCase{"rounds_down", 10291, "10,0 KB"},
        SizeCase{"rounds_up", 10200, "10,0 KB"},
        SizeCase{"unit_before_rounding", 1048575, "1024,0 KB"},
        SizeCase{"one_megabyte", 1048576, "1,0 MB"}, SizeCase{"megabytes", 3565158, "3,4 MB"},
        SizeCase{"two_gigabytes", 2147483648, "2,0 GB"},
        SizeCase{"terabytes_stay_in_gigabytes", std::int64_t{5} << 40, "5120,0 GB"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReasonCase {
    const char* name;
    QString state;
    QString reason;
    // Held as a key and translated in the test body, because the table is built when tests are
    // registered, before any body runs.
    const char* text; // Bulgarian key; nullptr: empty text
};

class ReasonText : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonText, TextForEachEnd) {
    // QString treats null and empty strings as equal, so rows with nullptr pass for either kind of
    // empty result.
    const ReasonCase& c = GetParam();
    // Compared through the interface language, so either language of the test run fits.
    EXPECT_EQ(files::reason_text(c.state, c.reason), c.text ? i18n::tr(c.text) : QString());
}

// The state is decisive and the reason refines it. An unknown reason gets the general text of its
// state: "future_code" under rejected gives "Отказан.", "failed" under error gives "Грешка при
// прехвърлянето.". States outside rejected, cancelled and error give no text even with a familiar
// reason, as "receiving" with "by_me" shows. A new reason code needs its own row here, or it will
// be shown with the general text unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReasonText,
    testing::Values(
        ReasonCase{"declined", "rejected", "declined", "Другата страна отказа файла."},
        ReasonCase{"too_big", "rejected", "too_big", "Файлът е по-голям от 2 GB."},
        ReasonCase{"busy", "rejected", "busy",
                   "Другата страна вече приема файл — опитайте след малко."},
        ReasonCase{"no_space", "rejected", "no_space", "Няма място на диска при получателя."},
        ReasonCase{"rejected_not_ready", "rejected", "not_ready",
                   "Другата страна още не може да приема файлове."},
        ReasonCase{"bad_name", "rejected", "bad_name", "Неправилен файл."},
        ReasonCase{"timeout", "rejected", "timeout", "Няма отговор за файла."},
        ReasonCase{"rejected_unknown", "rejected", "future_code", "Отказан."},
        ReasonCase{"rejected_empty", "rejected", "", "Отказан."},
        ReasonCase{"by_me", "cancelled", "by_me", "Отказахте."},
        ReasonCase{"by_peer", "cancelled", "by_peer", "Другата страна го прекъсна."},
        ReasonCase{"cancelled_unknown", "cancelled", "whatever", "Другата страна го прекъсна."},
        ReasonCase{"hash_mismatch", "error", "hash_mismatch",
                   "Файлът пристигна повреден (SHA-256 не съвпада) — изпратете го пак."},
        ReasonCase{"size_mismatch", "error", "size_mismatch",
                   "Размерът не съвпада — изпратете го пак."},
        ReasonCase{"size_changed", "error", "size_changed",
                   "Файлът се промени, докато се пращаше."},
        ReasonCase{"write_failed", "error", "write_failed",
                   "Файлът не можа да се запише на диска."},
        ReasonCase{"read_failed", "error", "read_failed", "Файлът не можа да се прочете."},
        ReasonCase{"connection_lost", "error", "connection_lost", "Връзката прекъсна."},
        ReasonCase{"error_not_ready", "error", "not_ready",
                   "Другата страна още не може да приема файлове."},
        ReasonCase{"error_unknown", "error", "failed", "Грешка при прехвърлянето."},
        ReasonCase{"done", "done", "", nullptr},
        ReasonCase{"receiving", "receiving", "by_me", nullptr},
        ReasonCase{"unknown_state", "lost", "declined", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

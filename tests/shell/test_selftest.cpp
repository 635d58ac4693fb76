// The self-test's report with libraries that fail or report no version: every check still runs
// and is reported, and only a full pass reads as one.

#include "shell/selftest.h"

#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using testing_support::read_text;

// One row of the report table: the libraries handed to the self-test, the report lines they must
// give in the same order, and whether the run as a whole passes.
struct LibraryCase {
    const char* name;
    std::vector<selftest::Library> libraries;
    QStringList lines; // the library lines expected
    bool pass;
};

// A loader that never returns a version. The text it throws must reappear in the report after the
// library's name and the word for an error.
QString missing() {
    throw std::runtime_error("libwebp.so.7: cannot open shared object file");
}

class SelfTestLibraries : public testing::TestWithParam<LibraryCase> {};

TEST_P(SelfTestLibraries, ReportEachAndFailTheResultOnAnyError) {
    const LibraryCase& c = GetParam();
    QTemporaryDir tmp;
    const QString path = tmp.filePath("report.txt");
    EXPECT_EQ(selftest::run(path, c.libraries), c.pass ? 0 : 1);
    QStringList lines = read_text(path).split('\n');
    // With no library lines at all the split still gives six pieces: the header, four closing
    // lines and the empty piece after the last newline.
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines.takeLast(), QString());
    lines.removeFirst(); // the header
    EXPECT_EQ(lines.mid(0, c.lines.size()), c.lines);
    // For "one_missing" the split gives nine pieces; without the header and the empty tail seven
    // remain, three for libraries and four here. A missing or extra library line shifts this
    // remainder and fails the size check.
    const QStringList rest = lines.mid(c.lines.size());
    ASSERT_EQ(rest.size(), 4) << "protocol, files, consts and the result follow";
    EXPECT_EQ(rest[0], "protocol: ok");
    EXPECT_EQ(rest[1], "files: ok");
    EXPECT_TRUE(rest[2].startsWith("consts: {")) << rest[2].toStdString();
    EXPECT_EQ(rest[3], c.pass ? "RESULT: OK" : "RESULT: FAIL");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfTestLibraries,
    testing::Values(
        LibraryCase{"all_load",
                    {{"a", [] { return QStringLiteral("1.2"); }},
                     {"b", [] { return QStringLiteral("3"); }}},
                    {"a: 1.2", "b: 3"},
                    true},
        LibraryCase{"no_version_reads_ok", {{"a", [] { return QString(); }}}, {"a: ok"}, true},
        LibraryCase{
            "one_missing",
            {{"a", [] { return QStringLiteral("1.2"); }},
             {"libwebp", missing},
             {"c", [] { return QStringLiteral("4"); }}},
            {"a: 1.2", "libwebp: ГРЕШКА libwebp.so.7: cannot open shared object file", "c: 4"},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// The parent folders don't exist and the library list is empty, so no library can be the cause of
// the 1.
TEST(SelfTest, AnUnwritableReportIsAFailure) {
    QTemporaryDir tmp;
    EXPECT_EQ(selftest::run(tmp.filePath("no/such/folder/report.txt"), {}), 1);
}

} // namespace

/*
 * Checks the choice of language, the filling of placeholders and the lookup of English texts, then
 * compares the English table with the program's sources. The Bulgarian text is itself the key, so
 * a lookup that finds nothing can still return something readable. For the comparison, scan
 * collects the literals passed to tr and placeholders collects the names in braces. The coverage
 * test uses both on every source file it visits, and a separate test tries them on a small sample.
 */
#include "app/i18n.h"

#include "support/test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// effective is the language shown, "bg" or "en"; setting is the choice as the user sees it, which
// can also be "auto".
struct LangCase {
    const char* name;
    QString stored;
    bool bulgarian_system;
    QString effective;
    QString setting;
};

class Language : public testing::TestWithParam<LangCase> {};

// A stored value other than "bg" or "en" counts as "auto", and the comparison is case-sensitive.
// "EN" on a Bulgarian system therefore gives "bg", which shows that the system decided and not the
// stored text.
TEST_P(Language, StoredChoiceThenSystem) {
    const LangCase& c = GetParam();
    EXPECT_EQ(i18n::rule::effective(c.stored, c.bulgarian_system), c.effective);
    EXPECT_EQ(i18n::rule::setting(c.stored), c.setting);
}

INSTANTIATE_TEST_SUITE_P(Cases, Language,
                         testing::Values(LangCase{"auto_bulgarian", "auto", true, "bg", "auto"},
                                         LangCase{"auto_other", "auto", false, "en", "auto"},
                                         LangCase{"empty", "", true, "bg", "auto"},
                                         LangCase{"bg_on_english_system", "bg", false, "bg", "bg"},
                                         LangCase{"en_on_bulgarian_system", "en", true, "en", "en"},
                                         LangCase{"unknown", "de", false, "en", "auto"},
                                         LangCase{"upper_case", "EN", true, "bg", "auto"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FillCase {
    const char* name;
    QString text;
    QHash<QString, QString> values;
    QString expected;
};

class Placeholders : public testing::TestWithParam<FillCase> {};

// The text is filled in one pass, so a value that itself contains "{n}" is inserted as it is and
// not filled again. A name without a value and a brace that is never closed stay in the text.
TEST_P(Placeholders, NamedValuesAndDoubledBraces) {
    EXPECT_EQ(i18n::rule::fill(GetParam().text, GetParam().values), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placeholders,
    testing::Values(
        FillCase{"one",
                 "Кодът {code} е копиран.",
                 {{"code", "123 456 789"}},
                 "Кодът 123 456 789 е копиран."},
        FillCase{"two_and_repeat", "{a}-{b}-{a}", {{"a", "1"}, {"b", "2"}}, "1-2-1"},
        FillCase{"doubled_braces", "{{literal}} {n}", {{"n", "5"}}, "{literal} 5"},
        FillCase{"closing_only", "a }} b", {{"n", "5"}}, "a } b"},
        FillCase{"unknown_name_kept", "{name} и {other}", {{"name", "Ана"}}, "Ана и {other}"},
        FillCase{"value_with_braces", "{n}", {{"n", "{n}"}}, "{n}"},
        FillCase{"unclosed", "{n", {{"n", "5"}}, "{n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tr, WithoutValuesTheTextStaysAsItIs) {
    // The effective language in a test process comes from its environment; either way an
    // untranslated text without values comes back unchanged, braces and all.
    EXPECT_EQ(i18n::tr("Непреведено {{така}} {code}"),
              QStringLiteral("Непреведено {{така}} {code}"));
    // With a value given the text is filled, and that also turns doubled braces into single ones.
    // The same text without values keeps them, as the check above shows. The number 7 is converted
    // to text on the way.
    EXPECT_EQ(i18n::tr("Непреведено {{така}} {code}", {{"code", 7}}),
              QStringLiteral("Непреведено {така} 7"));
}

// An empty translation counts as a missing one, and for "bg" the table is not consulted even
// though it has an entry.
TEST(Table, EnglishEntryOrTheBulgarianText) {
    const QJsonObject table{{"Изход", "Quit"}, {"Празно", ""}};
    EXPECT_EQ(i18n::rule::translate(table, "en", "Изход"), QStringLiteral("Quit"));
    EXPECT_EQ(i18n::rule::translate(table, "en", "Празно"), QStringLiteral("Празно"));
    EXPECT_EQ(i18n::rule::translate(table, "en", "Няма го"), QStringLiteral("Няма го"));
    EXPECT_EQ(i18n::rule::translate(table, "bg", "Изход"), QStringLiteral("Изход"));
    EXPECT_EQ(i18n::rule::translate(QJsonObject(), "en", "Изход"), QStringLiteral("Изход"));

    QTemporaryDir tmp;
    EXPECT_TRUE(i18n::rule::load_table(tmp.filePath("missing.json")).isEmpty());
    QFile broken(tmp.filePath("broken.json"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The JSON ends after the colon. A table that cannot be read or parsed comes back empty
    // instead of raising an error, and lookups in it then return the Bulgarian text.
    broken.write("{\"Изход\": ");
    broken.close();
    EXPECT_TRUE(i18n::rule::load_table(broken.fileName()).isEmpty());
}

TEST(Setting, UnknownChoicesAreStoredAsAuto) {
    QTemporaryDir tmp;
    testing_support::ScopedEnv env("XDG_CONFIG_HOME", tmp.path().toUtf8());
    // A known choice is stored first, so that "auto" below proves the unknown one replaced it. Had
    // set_lang merely ignored "klingon", the setting would still be "en".
    i18n::set_lang("en");
    EXPECT_EQ(i18n::setting(), QStringLiteral("en"));
    i18n::set_lang("klingon");
    EXPECT_EQ(i18n::setting(), QStringLiteral("auto"));
}

// --- The English table covers every text the program passes to tr -------------------------

// Literals of tr(...) calls in C++ source, adjacent literals joined, escapes undone; a call whose
// first argument is not a literal is reported as such.
struct Found {
    QStringList texts;
    QStringList not_literal;
};

// Only \n and \t change into another character; otherwise the backslash is dropped and the next
// character kept, which covers \" and \\. A lone backslash at the very end stays.
QString unescape(const QString& body) {
    QString out;
    for (qsizetype i = 0; i < body.size(); ++i) {
        if (body[i] != QLatin1Char('\\') || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        // Stepping over the escaped character here keeps it from being read again: an escaped
        // backslash followed by n gives a backslash and an n, not a newline.
        const QChar next = body[++i];
        out += next == QLatin1Char('n')   ? QChar('\n')
               : next == QLatin1Char('t') ? QChar('\t')
                                          : next;
    }
    return out;
}

// Works on plain text without parsing C++, so a tr call inside a comment counts as well.
Found scan(const QString& source) {
    Found found;
    // The character before the call must be neither a letter, digit or underscore nor a colon.
    // This leaves out detr( and QObject::tr(, while the optional prefix still admits i18n::tr(.
    static const QRegularExpression call(QStringLiteral(R"((?<![\w:])(?:i18n::)?tr\(\s*)"));
    // The blanks and line breaks after the closing quote belong to the match, so the next adjacent
    // literal starts exactly where this one ended.
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)"\s*)re"));
    auto it = call.globalMatch(source);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        qsizetype at = m.capturedEnd();
        QString text;
        bool any = false;
        for (;;) {
            // Anchored at the offset; an ordinary search would skip ahead and join a later string,
            // such as the "code" key among the values, to the text. Each match takes at least the
            // two quotes, so the loop ends.
            const QRegularExpressionMatch lit =
                literal.match(source, at, QRegularExpression::NormalMatch,
                              QRegularExpression::AnchorAtOffsetMatchOption);
            if (!lit.hasMatch())
                break;
            text += unescape(lit.captured(1));
            at = lit.capturedEnd();
            any = true;
        }
        // Tested by the flag and not by the text, since tr("") has a literal whose text is empty.
        if (any)
            found.texts << text;
        else
            found.not_literal << source.mid(m.capturedStart(), 40);
    }
    return found;
}

QSet<QString> placeholders(const QString& text) {
    // In "{{b}}" the first brace is not followed by a name and the second is preceded by a brace,
    // so a doubled brace yields nothing. Being a set, the result lets a translation reorder or
    // repeat its placeholders.
    static const QRegularExpression named(QStringLiteral(R"((?<!\{)\{([A-Za-z_][A-Za-z0-9_]*)\})"));
    QSet<QString> names;
    for (auto it = named.globalMatch(text); it.hasNext();)
        names.insert(it.next().captured(1));
    return names;
}

TEST(TableCoverage, ScannerFindsLiteralsAndFlagsTheRest) {
    // The sample has one call of each kind. The last line must appear in neither list, which is
    // why not_literal holds just the call with the variable.
    const Found found =
        scan(QStringLiteral("x = i18n::tr(\"Кодът {code} е копиран.\", {{\"code\", c}});\n"
                            "y = tr(\"Първо \"\n       \"второ\\n\");\n"
                            "z = i18n::tr(variable);\n"
                            "QObject::tr(\"not ours\"); detr(\"no\");\n"));
    EXPECT_EQ(found.texts, (QStringList{"Кодът {code} е копиран.", "Първо второ\n"}));
    ASSERT_EQ(found.not_literal.size(), 1);
    EXPECT_TRUE(found.not_literal[0].contains(QLatin1String("variable")));
    EXPECT_EQ(placeholders("{a} {{b}} {c_1}"), (QSet<QString>{"a", "c_1"}));
}

TEST(TableCoverage, EveryTextPassedToTrHasAnEnglishEntryWithItsPlaceholders) {
    QFile file(QStringLiteral(VURN_SOURCE_DIR "/i18n/en.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    ASSERT_TRUE(doc.isObject());
    const QJsonObject table = doc.object();

    // A key written twice parses silently as the later one; the table keeps one entry a text.
    file.seek(0);
    // Keys are gathered from the raw lines in their escaped form, one per line. The size
    // comparison after the loop catches entries this pattern misses, for example two written on
    // one line.
    QSet<QString> keys;
    static const QRegularExpression entry(QStringLiteral(R"re(^\s*"((?:[^"\\]|\\.)*)"\s*:)re"));
    while (!file.atEnd()) {
        const QRegularExpressionMatch m = entry.match(QString::fromUtf8(file.readLine()));
        if (!m.hasMatch())
            continue;
        EXPECT_FALSE(keys.contains(m.captured(1)))
            << "written twice: " << m.captured(1).toStdString();
        keys.insert(m.captured(1));
    }
    EXPECT_EQ(keys.size(), table.size());

    // An empty value would silently show the Bulgarian text, and a placeholder present on one side
    // only would lose a value or leave its braces on screen.
    for (auto it = table.begin(); it != table.end(); ++it) {
        EXPECT_TRUE(it.value().isString() && !it.value().toString().isEmpty())
            << "empty English entry: " << it.key().toStdString();
        EXPECT_EQ(placeholders(it.key()), placeholders(it.value().toString()))
            << "placeholders differ: " << it.key().toStdString();
    }

    int files = 0;
    QDirIterator sources(QStringLiteral(VURN_SOURCE_DIR "/src"), {"*.cpp", "*.h"}, QDir::Files,
                         QDirIterator::Subdirectories);
    while (sources.hasNext()) {
        const QString path = sources.next();
        if (path.endsWith(QLatin1String("/app/i18n.h")) ||
            path.endsWith(QLatin1String("/app/i18n.cpp")))
            continue; // the function itself
        ++files;
        const Found found = scan(testing_support::read_text(path));
        for (const QString& text : found.texts)
            EXPECT_TRUE(table.contains(text)) << "no English entry for \"" << text.toStdString()
                                              << "\" in " << path.toStdString();
        for (const QString& call : found.not_literal)
            ADD_FAILURE() << "tr without a literal in " << path.toStdString() << ": "
                          << call.toStdString();
    }
    // Without this the test would pass on a wrong path, where the loop visits no file and so finds
    // nothing to object to.
    EXPECT_GT(files, 10) << "the sources were not found";
}

} // namespace

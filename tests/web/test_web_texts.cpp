// The page's words are the program's: every Bulgarian text in its scripts and its fixed texts in
// index.html have an entry in the program's English table, with the same placeholders, and no
// Bulgarian is written where it could not be translated (a template string).

#include "support/test_support.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// One letter from the Cyrillic block, U+0400 to U+04FF, is enough, so a text mixed with Latin
// letters or digits counts too.
bool bulgarian(const QString& text) {
    static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04ff}]"));
    return text.contains(cyrillic);
}

struct Literals {
    QStringList texts;     // quoted strings ('…' or "…") with Bulgarian in them, unescaped
    QStringList templates; // template strings with Bulgarian in them
};

// Walks TypeScript the way its lexer does for strings and comments (no regular-expression
// literals in the page's sources hold a quote).
Literals scan(const QString& source) {
    // Comments are tested before quotes, so an apostrophe in a comment can't open a string, and a
    // string is consumed whole, so "//" inside one starts no comment.
    Literals found;
    const qsizetype n = source.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = source[i];
        if (c == QLatin1Char('/') && i + 1 < n && source[i + 1] == QLatin1Char('/')) {
            while (i < n && source[i] != QLatin1Char('\n'))
                ++i;
        } else if (c == QLatin1Char('/') && i + 1 < n && source[i + 1] == QLatin1Char('*')) {
            const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`')) {
            QString text;
            qsizetype j = i + 1;
            for (; j < n && source[j] != c; ++j) {
                // Drops the backslash and keeps the next character without comparing it to the
                // quote, so 'it\'s Ж' is read to its real end as: it's Ж.
                if (source[j] == QLatin1Char('\\') && j + 1 < n)
                    ++j;
                text += source[j];
            }
            if (bulgarian(text))
                (c == QLatin1Char('`') ? found.templates : found.texts) << text;
            // Continues after the closing quote; if there was none, j is n and the loop ends.
            i = j + 1;
        } else {
            ++i;
        }
    }
    return found;
}

// "Свързан с {name}." gives the set {name}. A brace that follows another brace is not matched, so
// "{{name}}" gives nothing. As a set it ignores order and repetition, and a translation may move
// its placeholders.
QSet<QString> placeholders(const QString& text) {
    static const QRegularExpression named(QStringLiteral(R"((?<!\{)\{([A-Za-z_][A-Za-z0-9_]*)\})"));
    QSet<QString> names;
    for (auto it = named.globalMatch(text); it.hasNext();)
        names.insert(it.next().captured(1));
    return names;
}

TEST(WebTexts, TheScannerFindsQuotedTextsAndLeavesCommentsOut) {
    // Holds a quoted word in each kind of comment, both kinds of quotes, escaped quotes, a
    // template string and a string without Bulgarian, which must not be reported.
    const Literals found =
        scan(QStringLiteral("// the host's 'Коментар' is no text\n"
                            "const a = tr('Свързан с {name}.', { name }); /* 'още' */ const b = "
                            "\"Друг \\\"текст\\\"\";\n"
                            "const c = `Шаблон ${x}`; const d = 'plain'; const e = 'it\\'s Ж';\n"));
    EXPECT_EQ(found.texts,
              (QStringList{QStringLiteral("Свързан с {name}."), QStringLiteral("Друг \"текст\""),
                           QStringLiteral("it's Ж")}));
    EXPECT_EQ(found.templates, QStringList{QStringLiteral("Шаблон ${x}")});
}

TEST(WebTexts, EveryTextOfThePageHasTheProgramsEnglishEntry) {
    const QJsonObject table =
        QJsonDocument::fromJson(
            testing_support::read_text(QStringLiteral(VURN_SOURCE_DIR "/i18n/en.json")).toUtf8())
            .object();
    // An unreadable or malformed table gives an empty object. Stopping here reports that once,
    // instead of a failure for each text.
    ASSERT_FALSE(table.isEmpty());

    QStringList texts;
    const QDir sources(QStringLiteral(VURN_SOURCE_DIR "/web/src"));
    const QStringList scripts = sources.entryList({QStringLiteral("*.ts")}, QDir::Files);
    // A wrong directory would yield no scripts and so no missing entries; the lower bound keeps
    // the test from passing on nothing.
    ASSERT_GE(scripts.size(), 4);
    for (const QString& name : scripts) {
        const Literals found = scan(testing_support::read_text(sources.filePath(name)));
        texts << found.texts;
        // A template string is filled in before it could be looked up, so its final text would
        // match no key in the table.
        for (const QString& t : found.templates)
            ADD_FAILURE() << "Bulgarian in a template string of " << name.toStdString() << ": "
                          << t.toStdString();
    }
    const QString page =
        testing_support::read_text(QStringLiteral(VURN_SOURCE_DIR "/web/index.html"));
    // The attribute's value is itself the Bulgarian key, with or without one of the three
    // suffixes. The raw string needs its own delimiter because the pattern contains a closing
    // parenthesis followed by a quote, which would end a plain one.
    static const QRegularExpression attribute(
        QStringLiteral(R"re(data-i18n(?:-label|-placeholder|-title)?="([^"]*)")re"));
    int attributes = 0;
    for (auto it = attribute.globalMatch(page); it.hasNext(); ++attributes)
        texts << it.next().captured(1);
    EXPECT_GT(attributes, 20) << "the page's fixed texts were not found";

    for (const QString& text : texts) {
        // A missing key gives an undefined value, which is not a string, so it fails the check
        // just as an empty translation does.
        const QJsonValue entry = table.value(text);
        EXPECT_TRUE(entry.isString() && !entry.toString().isEmpty())
            << "no English entry for \"" << text.toStdString() << "\"";
        // A placeholder missing from the translation, or misspelt there, would not be filled in on
        // the page, so the names must agree exactly.
        EXPECT_EQ(placeholders(entry.toString()), placeholders(text)) << text.toStdString();
    }
}

} // namespace

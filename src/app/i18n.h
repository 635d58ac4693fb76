#pragma once
// The interface language. Texts are written in Bulgarian, and the Bulgarian text is the key of
// the English table "i18n/en.json". The language is fixed for the life of the process.

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QVariant>

#include <initializer_list>
#include <utility>

namespace i18n {

using Values = std::initializer_list<std::pair<const char*, QVariant>>;

// `text` in the effective language with its "{name}" placeholders filled from `values`; "{{" and
// "}}" stand for literal braces. Without values the text comes back as it is. Pass the Bulgarian
// text as a literal: a test checks that the English table has every one.
QString tr(const char* text, Values values = {});
// The effective language, "bg" or "en", decided on first use.
QString lang();
// The stored choice: "auto", "bg" or "en".
QString setting();
// Stores the choice; anything but "auto", "bg" and "en" is stored as "auto". Takes effect at the
// next start.
void set_lang(const QString& code);

namespace rule {
QString effective(const QString& stored, bool system_is_bulgarian);
QString setting(const QString& stored);
// Fills placeholders; a name that has no value stays as it is.
QString fill(const QString& text, const QHash<QString, QString>& values);
QString translate(const QJsonObject& table, const QString& lang, const QString& text);
QJsonObject load_table(const QString& path);
} // namespace rule

} // namespace i18n

/*
 * Translates the Bulgarian source texts and fills in their placeholders. tr() asks lang() for the
 * language, looks the text up in the table when that is English, then passes it to rule::fill().
 * The language and the table are function-local statics, set once on first use, so set_lang()
 * changes what setting() returns but not what tr() does. The stored choice depends on the mode, so
 * appenv::init() must come before the first tr().
 */
#include "app/i18n.h"

#include "app/appenv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocale>

namespace i18n {

namespace rule {

// Runs on reading as well as on storing, so an empty or unknown stored value shows as "auto".
QString setting(const QString& stored) {
    if (stored == QLatin1String("bg") || stored == QLatin1String("en") ||
        stored == QLatin1String("auto"))
        return stored;
    return QStringLiteral("auto");
}

QString effective(const QString& stored, bool system_is_bulgarian) {
    if (stored == QLatin1String("bg") || stored == QLatin1String("en"))
        return stored;
    // Reached for "auto" and for any unknown value.
    return system_is_bulgarian ? QStringLiteral("bg") : QStringLiteral("en");
}

QString fill(const QString& text, const QHash<QString, QString>& values) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Doubled braces are checked before placeholders: with n = 3, "{{x}} {n}" becomes "{x} 3".
        const bool doubled = i + 1 < text.size() && text[i + 1] == c;
        if ((c == QLatin1Char('{') || c == QLatin1Char('}')) && doubled) {
            out += c;
            ++i;
            continue;
        }
        if (c == QLatin1Char('{')) {
            const qsizetype close = text.indexOf(QLatin1Char('}'), i + 1);
            // Without a closing brace indexOf gives -1, and the opening brace is copied as
            // ordinary text.
            if (close > i) {
                const QString name = text.mid(i + 1, close - i - 1);
                const auto found = values.constFind(name);
                if (found != values.constEnd()) {
                    // The value goes straight to the output and is not scanned again, so braces
                    // inside a file path survive.
                    out += found.value();
                    i = close;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

QString translate(const QJsonObject& table, const QString& lang, const QString& text) {
    if (lang != QLatin1String("en"))
        return text;
    // A missing key, a non-string value and an empty translation all read as empty and fall back
    // to the Bulgarian text.
    const QString english = table.value(text).toString();
    return english.isEmpty() ? text : english;
}

QJsonObject load_table(const QString& path) {
    QFile file(path);
    // A missing file or invalid JSON is not an error: the empty table leaves texts in Bulgarian.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    return doc.isObject() ? doc.object() : QJsonObject();
}

} // namespace rule

namespace {

QString stored_lang() {
    return appenv::settings()->value(QStringLiteral("lang")).toString();
}

const QJsonObject& table() {
    static const QJsonObject loaded =
        rule::load_table(QDir(appenv::app_dir()).filePath(QStringLiteral("i18n/en.json")));
    return loaded;
}

} // namespace

QString lang() {
    static const QString decided =
        rule::effective(stored_lang(), QLocale::system().language() == QLocale::Bulgarian);
    return decided;
}

QString setting() {
    return rule::setting(stored_lang());
}

void set_lang(const QString& code) {
    appenv::settings()->setValue(QStringLiteral("lang"), rule::setting(code));
}

QString tr(const char* text, Values values) {
    const QString source = QString::fromUtf8(text);
    const QString translated =
        lang() == QLatin1String("en") ? rule::translate(table(), lang(), source) : source;
    if (values.size() == 0)
        return translated;
    QHash<QString, QString> named;
    // QVariant lets callers pass numbers as well as strings; for a repeated name the last value
    // wins.
    for (const auto& [name, value] : values)
        named.insert(QString::fromUtf8(name), value.toString());
    return rule::fill(translated, named);
}

} // namespace i18n

/*
 * Converts device codes between two forms: grouped in threes for people to read, and bare digits
 * taken from whatever was typed or pasted.
 */
#include "ui/models/codes.h"

namespace models {

QString pretty(const QString& code) {
    QString bare = code;
    bare.remove(QLatin1Char(' '));
    QString out;
    for (qsizetype i = 0; i < bare.size(); i += 3) {
        if (!out.isEmpty())
            out += QLatin1Char(' ');
        out += bare.mid(i, 3);
    }
    return out;
}

QString digits(QStringView text) {
    QString out;
    for (QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            out += c;
    return out;
}

} // namespace models

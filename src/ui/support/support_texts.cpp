/*
 * Turns an invitation record and typed text into the strings the quick-support windows show or
 * send on, and builds their labels.
 */
#include "ui/support/support_texts.h"

#include "ui/files/shared.h"

#include <QLabel>

namespace support_texts {

QString typed_token(QStringView text) {
    QString out;
    for (const QChar c : text)
        if (c.isLetterOrNumber())
            out += c.toUpper();
    return out;
}

QString grouped_token(const QString& token) {
    // Expects a full eight-character code: the two halves overlap on a shorter one ("KX47P" gives
    // "KX47-X47P") and drop the middle of a longer one.
    return token.left(4) + QLatin1Char('-') + token.right(4);
}

QString org_of(const QJsonObject& invite) {
    // A missing "org" and one that is not a JSON string both read as empty, so both fall back to
    // ORG.
    const QString org = invite.value(QStringLiteral("org")).toString();
    return org.isEmpty() ? ORG : org;
}

QString staff_of(const QJsonObject& invite, const QString& fallback) {
    const QString staff = invite.value(QStringLiteral("staff")).toString();
    return staff.isEmpty() ? fallback : staff;
}

QLabel* label(const QString& text, const char* style) {
    QLabel* out = ui_files::plain(new QLabel(text));
    out->setWordWrap(true);
    if (style)
        out->setObjectName(QLatin1String(style));
    return out;
}

} // namespace support_texts

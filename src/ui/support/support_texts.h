#pragma once
// What the quick-support windows read out of an invitation and of what the customer typed.

#include <QJsonObject>
#include <QString>
#include <QStringView>

class QLabel;

namespace support_texts {

// The organisation named when an invitation names none; the control bar always names it.
inline const QString ORG = QStringLiteral("Quorl");
// Letters and digits an invitation code has.
inline constexpr int TOKEN_LENGTH = 8;

// Only the letters and digits of what was typed, in upper case ("kx47-pm93" → "KX47PM93").
QString typed_token(QStringView text);
// "KX47-PM93": the first four characters, a hyphen, the last four.
QString grouped_token(const QString& token);
// The invitation's "org", else ORG.
QString org_of(const QJsonObject& invite);
// The invitation's "staff", else `fallback`.
QString staff_of(const QJsonObject& invite, const QString& fallback);

// A word-wrapped label that shows its text as it is (names and notes from the service are never
// read as markup), with the style name `style` when given.
QLabel* label(const QString& text, const char* style = nullptr);

} // namespace support_texts

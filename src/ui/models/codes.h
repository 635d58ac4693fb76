#pragma once
// How a device code is shown: every window, the tray and the notifications group it the same way.

#include <QString>

namespace models {

// The code without its blanks, in groups of three from the left joined by single blanks; the last
// group may be shorter ("123456789" → "123 456 789", "12345" → "123 45").
QString pretty(const QString& code);
// Only the ASCII digits of what was typed or pasted ("123-456 789" → "123456789").
QString digits(QStringView text);

} // namespace models

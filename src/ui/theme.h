#pragma once
// The look shared by every window: a light and a dark set of colour tokens chosen by the
// desktop's colour scheme, four accents, and one style sheet that styles widgets by their object
// names and properties. GUI thread.

#include <QColor>
#include <QHash>
#include <QString>

namespace theme {

inline const QString ACCENT = QStringLiteral("#4f46e5");   // indigo
inline const QString ACCENT_2 = QStringLiteral("#06b6d4"); // cyan
inline const QString SUCCESS = QStringLiteral("#16a34a");
inline const QString DANGER = QStringLiteral("#dc2626");

// Token name → colour ("#rrggbb").
using Tokens = QHash<QString, QString>;
extern const Tokens LIGHT;
extern const Tokens DARK;

// The desktop asks for dark colours. Where Qt cannot report a colour scheme, the palette the
// desktop gives decides: a window colour darker than its text.
bool is_dark();
// DARK when is_dark(), else LIGHT; read afresh by each caller that builds something.
const Tokens& tokens();
// One token of the current set; an unknown name is a programming error.
QString token(const QString& name);
// The application style sheet from the current tokens and the accents.
QString stylesheet();

} // namespace theme

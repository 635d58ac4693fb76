/*
 * Chooses between a light and a dark colour table and fills a style sheet template from it.
 * token() and stylesheet() both go through tokens(), which asks is_dark() on each call, so no
 * choice is remembered here. A style sheet already applied therefore keeps its colours until a
 * caller builds and sets a new one. In the template "@name" marks a colour: the accents are filled
 * in first, then the names of the chosen table.
 */
#include "ui/theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>

namespace theme {

// Both tables must have the same keys. A key found in only one would leave its "@name" unreplaced
// in the other theme's style sheet, and token() would fail there. The tables are built during
// static initialisation, so static initialisers in other source files must not rely on them.
const Tokens LIGHT = {
    {"bg", "#f4f6fb"},        {"card", "#ffffff"},        {"border", "#e2e8f0"},
    {"text", "#0f172a"},      {"muted", "#64748b"},       {"input", "#ffffff"},
    {"track", "#e2e8f0"},     {"ghost_hover", "#eef2f7"}, {"code_bg", "#eef0ff"},
    {"code_text", "#3730a3"}, {"glyph", "#334155"},       {"warn", "#fef3c7"},
};

const Tokens DARK = {
    {"bg", "#0f1320"},        {"card", "#171c2e"},        {"border", "#283049"},
    {"text", "#e5e9f7"},      {"muted", "#8f9bb8"},       {"input", "#111625"},
    {"track", "#283049"},     {"ghost_hover", "#1f263d"}, {"code_bg", "#1b1f4a"},
    {"code_text", "#a5b4fc"}, {"glyph", "#c9d2e6"},       {"warn", "#713f12"},
};

bool is_dark() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // An Unknown scheme is not taken as light; it falls through to the palette test below, which
    // older Qt versions use from the start.
    if (auto* hints = QGuiApplication::styleHints();
        hints && hints->colorScheme() != Qt::ColorScheme::Unknown)
        return hints->colorScheme() == Qt::ColorScheme::Dark;
#endif
    // Before the application object exists there is no desktop palette to ask, so the answer is
    // light.
    if (!qGuiApp)
        return false;
    const QPalette palette = QGuiApplication::palette();
    // Lightness runs from 0 to 255. A window of #0f1320 (about 23) under text of #e5e9f7 (about
    // 238) is dark; equal values count as light.
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

const Tokens& tokens() {
    // The reference stays valid for the whole run, but it names one table: a caller that holds on
    // to it does not follow a later change of scheme.
    return is_dark() ? DARK : LIGHT;
}

QString token(const QString& name) {
    const Tokens& t = tokens();
    const auto it = t.find(name);
    // Stops a debug build at the unknown name; where asserts are compiled out, the caller gets an
    // empty string instead of a colour.
    Q_ASSERT_X(it != t.end(), "theme::token", qPrintable(name));
    return it == t.end() ? QString() : *it;
}

QString stylesheet() {
    const Tokens& t = tokens();
    // "#Name" selectors match a widget's object name, and "[state=...]" a dynamic property, which
    // needs the widget re-polished when it changes later. The Code rule is listed twice because
    // "QFrame#Card QLabel" is more specific than "QLabel#Code" and would make its background
    // transparent inside a card. A focused line edit trades padding for border, 1 + 10 = 2 + 9
    // pixels, so its text does not jump.
    QString css = QStringLiteral(R"(
* { font-size: 13px; color: @text; }
QWidget#Window, QDialog#Window { background: @bg; }
QLabel#Muted { color: @muted; }
QLabel#Small { color: @muted; font-size: 12px; }
QLabel#Error { color: @DANGER; }
QLabel#Ok { color: @SUCCESS; }
QFrame#Header { border: none; border-radius: 0px;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 @ACCENT, stop:1 @ACCENT_2); }
QFrame#Header QLabel { color: #ffffff; background: transparent; }
QLabel#HeaderTitle { font-size: 17px; font-weight: 700; }
QFrame#Header QLabel#HeaderSub { font-size: 12px; color: rgba(255, 255, 255, 0.85); }
QFrame#Card { background: @card; border: 1px solid @border; border-radius: 14px; }
QFrame#Card QLabel { background: transparent; }
QLabel#ItemName { font-size: 15px; font-weight: 600; }
QLabel#Section { font-size: 12px; font-weight: 700; color: @muted; letter-spacing: 1px; }
QLabel#Code, QFrame#Card QLabel#Code { background: @code_bg; color: @code_text;
    border: 2px dashed @ACCENT; border-radius: 14px; padding: 14px 10px; font-size: 30px;
    font-weight: 800; letter-spacing: 3px; font-family: monospace; }
QLineEdit { background: @input; border: 1px solid @border; border-radius: 10px;
    padding: 10px 12px; selection-background-color: @ACCENT; }
QLineEdit:focus { border: 2px solid @ACCENT; padding: 9px 11px; }
QLineEdit#CodeInput { font-size: 22px; font-weight: 700; letter-spacing: 3px;
    font-family: monospace; }
QComboBox { background: @input; border: 1px solid @border; border-radius: 10px;
    padding: 7px 10px; }
QPushButton { background: transparent; border: 1px solid @border; border-radius: 10px;
    padding: 9px 16px; font-weight: 600; }
QPushButton:hover { background: @ghost_hover; }
QPushButton:disabled { color: @muted; }
QPushButton#Primary { color: #ffffff; border: none;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 @ACCENT, stop:1 #6366f1); }
QPushButton#Primary:hover { background: #4338ca; }
QPushButton#Primary:disabled { background: @track; color: @muted; }
QPushButton#Danger { color: @DANGER; }
QPushButton#Link { border: none; padding: 4px 6px; color: @ACCENT; }
QPushButton#Link:hover { background: @ghost_hover; }
QPushButton#Icon { border: none; padding: 6px; border-radius: 8px; }
QPushButton#Icon:hover { background: @ghost_hover; }
QPushButton#Icon:checked { background: @code_bg; }
QFrame#Row { background: @card; border: 1px solid @border; border-radius: 12px; }
QFrame#Row QLabel { background: transparent; }
QFrame#Row[online="true"] { border-left: 4px solid @SUCCESS; }
QScrollArea#Plain, QWidget#PlainInner { background: transparent; border: none; }
QToolBar#ViewerBar { background: @card; border: none; border-bottom: 1px solid @border;
    spacing: 4px; padding: 3px; }
QToolBar#ViewerBar QToolButton { border: none; border-radius: 8px; padding: 5px 8px; }
QToolBar#ViewerBar QToolButton:hover { background: @ghost_hover; }
QToolBar#ViewerBar QToolButton:checked { background: @code_bg; }
QLabel#Stats { color: @muted; font-size: 11px; font-family: monospace; }
QMenu { background: @card; border: 1px solid @border; border-radius: 10px; padding: 6px; }
QMenu::item { padding: 8px 22px 8px 10px; border-radius: 6px; }
QMenu::item:selected { background: @ghost_hover; }
QMenu::separator { height: 1px; background: @border; margin: 5px 8px; }
QMenu::indicator { width: 14px; height: 14px; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid @muted; border-radius: 4px;
    background: @input; }
QCheckBox::indicator:checked { background: @ACCENT; border-color: @ACCENT; }
QProgressBar { background: @track; border: none; border-radius: 4px; min-height: 8px;
    max-height: 8px; }
QProgressBar::chunk { border-radius: 4px;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 @ACCENT, stop:1 @ACCENT_2); }
QProgressBar[state="error"]::chunk { background: @DANGER; }
QProgressBar[state="done"]::chunk { background: @SUCCESS; }
QFrame#Transfers { background: @card; border: none; border-top: 1px solid @border; }
QFrame#Transfers QLabel { background: transparent; }
QFrame#Request { background: @warn; border-radius: 10px; }
QFrame#Request QLabel { background: transparent; }
)");
    // Longer names first, so that "@ACCENT_2" is not read as "@ACCENT" followed by "_2".
    const std::pair<QString, QString> accents[] = {
        {QStringLiteral("@ACCENT_2"), ACCENT_2},
        {QStringLiteral("@ACCENT"), ACCENT},
        {QStringLiteral("@SUCCESS"), SUCCESS},
        {QStringLiteral("@DANGER"), DANGER},
    };
    // Replacement is case-sensitive, so the upper-case accents and the lower-case tokens cannot
    // take each other's places.
    for (const auto& [name, value] : accents)
        css.replace(name, value);
    // The hash gives its keys in no fixed order, so they are sorted by length, longest first. No
    // present name begins another, but with a new "border_soft" next to "border" the wrong order
    // would turn "@border_soft" into "#e2e8f0_soft".
    QStringList names = t.keys();
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // No colour value contains "@", so text already filled in is not replaced again by a later
    // pass.
    for (const QString& name : names)
        css.replace(QLatin1Char('@') + name, t.value(name));
    return css;
}

} // namespace theme

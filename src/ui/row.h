#pragma once
// One line of a window's lists: a glyph, a title over a subtitle, and buttons on the right. The
// style sheet draws it as a card, with a green left edge while its `online` property is "true".
// GUI thread.

#include <QFrame>
#include <QList>
#include <QString>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;

class Row : public QFrame {
    Q_OBJECT
public:
    // Title and subtitle are shown as plain text: they carry names from the service and the
    // other computer.
    Row(const QString& title, const QString& sub, bool online, const QString& glyph,
        QWidget* parent = nullptr);

    // Appends a button on the right that calls `cb` when clicked. With `glyph` it shows only the
    // glyph named `text_or_glyph` at 18 pixels; otherwise it is a text button, `Primary` when
    // `primary`. `accessible` is what a screen reader says (and an icon button's tooltip); a text
    // button without one is read by its text.
    QPushButton* add_button(const QString& text_or_glyph, std::function<void()> cb,
                            bool primary = false, bool glyph = false,
                            const QString& accessible = {});

    QLabel* title() const { return m_title; }
    QLabel* sub() const { return m_sub; }
    // Left to right.
    const QList<QPushButton*>& buttons() const { return m_buttons; }

private:
    QLabel* m_title;
    QLabel* m_sub;
    QHBoxLayout* m_button_box;
    QList<QPushButton*> m_buttons;
};

/*
 * Builds one list line from left to right: glyph, text column, button box. The constructor leaves
 * the button box empty, and each later call to add a button appends to it and to the list of
 * buttons, so both keep the same order. Object names and the "online" property are what the style
 * sheet can select on.
 */
#include "ui/row.h"

#include "ui/sharp.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

Row::Row(const QString& title, const QString& sub, bool online, const QString& glyph,
         QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("Row"));
    // Stored as text, not as a bool, so that it equals the "true" the style sheet compares with.
    setProperty("online", online ? QStringLiteral("true") : QStringLiteral("false"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 10, 8);

    auto* icon = new QLabel(this);
    icon->setPixmap(sharp::glyph_pixmap(glyph, theme::token(QStringLiteral("glyph")), 22));
    icon->setFixedSize(22, 22);
    layout->addWidget(icon);

    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("ItemName"));
    m_sub = new QLabel(sub, this);
    m_sub->setObjectName(QStringLiteral("Small"));
    for (QLabel* label : {m_title, m_sub}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true); // a long name wraps instead of widening the window
    }
    column->addWidget(m_title);
    column->addWidget(m_sub);
    // Only the text column stretches, which pushes the buttons to the right edge.
    layout->addLayout(column, 1);

    m_button_box = new QHBoxLayout;
    m_button_box->setSpacing(4);
    layout->addLayout(m_button_box);
}

// With `glyph` set, `primary` has no effect, because the button is already named "Icon".
QPushButton* Row::add_button(const QString& text_or_glyph, std::function<void()> cb, bool primary,
                             bool glyph, const QString& accessible) {
    auto* button = new QPushButton(this);
    if (glyph) {
        button->setObjectName(QStringLiteral("Icon"));
        button->setIcon(sharp::glyph(text_or_glyph, theme::token(QStringLiteral("glyph")), 18));
        button->setIconSize(QSize(18, 18));
        button->setToolTip(accessible);
    } else {
        button->setText(text_or_glyph);
        if (primary)
            button->setObjectName(QStringLiteral("Primary"));
    }
    button->setAccessibleName(accessible.isEmpty() ? text_or_glyph : accessible);
    // Calling an empty std::function would throw, so a button without a callback is left
    // unconnected. The lambda also drops the signal's checked argument.
    if (cb)
        connect(button, &QPushButton::clicked, this, [cb = std::move(cb)] { cb(); });
    m_button_box->addWidget(button);
    m_buttons << button;
    return button;
}

#include "ui/code_edit.h"

#include "ui/models/codes.h"

CodeEdit::CodeEdit(QWidget* parent) : QLineEdit(parent) {
    setObjectName(QStringLiteral("CodeInput"));
    setPlaceholderText(QStringLiteral("000 000 000"));
    setMaxLength(MAX_CHARS);
    // Only what the user does is regrouped; the window never sets the text itself.
    connect(this, &QLineEdit::textEdited, this, &CodeEdit::regroup);
}

QString CodeEdit::code() const {
    return models::digits(text());
}

void CodeEdit::regroup(const QString& edited) {
    // The caret stays behind the same digit it followed, wherever the blanks move.
    const qsizetype before = models::digits(QStringView(edited).left(cursorPosition())).size();
    const QString digits = models::digits(edited).left(DIGITS);
    const QString grouped = models::pretty(digits);
    if (grouped == edited)
        return;
    setText(grouped);
    qsizetype caret = 0;
    for (qsizetype seen = 0; caret < grouped.size() && seen < before; ++caret)
        if (grouped[caret] != QLatin1Char(' '))
            ++seen;
    setCursorPosition(static_cast<int>(caret));
}

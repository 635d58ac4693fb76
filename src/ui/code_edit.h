#pragma once
// The field for the other computer's code: whatever the user types or pastes, it keeps the first
// nine digits and shows them grouped by three. GUI thread.

#include <QLineEdit>
#include <QString>

class CodeEdit : public QLineEdit {
    Q_OBJECT
public:
    // Nine digits and two blanks.
    static constexpr int MAX_CHARS = 11;
    static constexpr int DIGITS = 9;

    explicit CodeEdit(QWidget* parent = nullptr);

    // The digits of the text.
    QString code() const;

private:
    void regroup(const QString& edited);
};

#pragma once
// This computer's settings: its name on the service, start with the system and the interface
// language. Start with the system and the language are stored here on "Запази"; the new name
// needs the service, so the dialog asks for it with a signal. GUI thread.

#include <QDialog>
#include <QString>

class Device;
class QCheckBox;
class QComboBox;
class QLineEdit;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(const Device& device, QWidget* parent = nullptr);

Q_SIGNALS:
    // "Запази" with a name that is not empty and differs from the device's (trimmed).
    void rename_requested(const QString& name);

private:
    void _save();

    const Device& m_device;
    QLineEdit* m_name = nullptr;
    QCheckBox* m_autostart = nullptr;
    QComboBox* m_lang = nullptr;
};

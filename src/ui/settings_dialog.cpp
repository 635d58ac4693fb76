/*
 * Shows the device name, the autostart switch and the language in one form, filled from their
 * current values when the dialog is built. Saving handles them in that order: a changed name
 * leaves as a signal, the other two are stored directly, and then the dialog is accepted.
 * Cancelling only rejects, so nothing is stored before that point.
 */
#include "ui/settings_dialog.h"

#include "app/appenv.h"
#include "app/autostart.h"
#include "app/i18n.h"
#include "app/logging.h"
#include "service/device.h"
#include "ui/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

#include <algorithm>
#include <stdexcept>

// The device is kept by reference and read again on saving, so it must outlive the dialog.
SettingsDialog::SettingsDialog(const Device& device, QWidget* parent)
    : QDialog(parent), m_device(device) {
    dialogs::dress(*this, i18n::tr("{app} — настройки", {{"app", appenv::APP_NAME}}));
    setModal(true);
    setMinimumWidth(420);
    auto* form = new QFormLayout(this);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    const QString name_label = i18n::tr("Име на този компютър");
    m_name = new QLineEdit(device.name());
    m_name->setAccessibleName(name_label);
    form->addRow(name_label, m_name);

    m_autostart = new QCheckBox(i18n::tr("Пускай със системата (скрито, в лентата)"));
    m_autostart->setAccessibleName(m_autostart->text());
    m_autostart->setChecked(autostart::is_enabled());
    form->addRow(m_autostart);

    const QString lang_label = i18n::tr("Език (след рестарт)");
    m_lang = new QComboBox;
    m_lang->setAccessibleName(lang_label);
    m_lang->addItem(i18n::tr("Както е системата"), QStringLiteral("auto"));
    // Each language under its own name, whatever the interface speaks.
    m_lang->addItem(QStringLiteral("Български"), QStringLiteral("bg"));
    m_lang->addItem(QStringLiteral("English"), QStringLiteral("en"));
    // findData gives -1 for a setting that is not in the list; max turns that into index 0, the
    // system's language.
    m_lang->setCurrentIndex(std::max(0, m_lang->findData(i18n::setting())));
    form->addRow(lang_label, m_lang);

    auto* buttons = dialogs::ok_cancel(i18n::tr("Запази"));
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::_save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    dialogs::fit(*this);
}

void SettingsDialog::_save() {
    const QString name = m_name->text().trimmed();
    // An empty or unchanged name is passed over without a message, and the other settings are
    // still saved.
    if (!name.isEmpty() && name != m_device.name())
        Q_EMIT rename_requested(name);
    // Catching the error here lets the language be stored and the dialog close even when autostart
    // could not be changed.
    try {
        autostart::set_enabled(m_autostart->isChecked());
    } catch (const std::runtime_error& error) {
        const QString text = QString::fromUtf8(error.what());
        qCWarning(lcMain).noquote() << QStringLiteral("autostart: ") + text;
        m_name->setToolTip(text);
    }
    i18n::set_lang(m_lang->currentData().toString());
    accept();
}

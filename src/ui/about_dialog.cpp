/*
 * Builds the about window and brings it forward on request. The constructor stacks the picture
 * with the name and description, a line of system details, an optional note on updates and the
 * Close button, then sizes the window once all of it is in the layout. The texts are put together
 * at construction, so a later present() shows the same ones again.
 */
#include "ui/about_dialog.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "ui/dialogs.h"
#include "ui/icons.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSysInfo>
#include <QVBoxLayout>

namespace {

constexpr int PICTURE_PX = 72;
// Wide enough for the paragraph to read as one.
constexpr int MIN_WIDTH_PX = 480;

} // namespace

AboutDialog::AboutDialog(QWidget* parent, bool package_updates) : QDialog(parent) {
    dialogs::dress(*this, i18n::tr("За {app}", {{"app", appenv::APP_NAME}}));
    setModal(false);
    setMinimumWidth(MIN_WIDTH_PX);
    auto* layout = new QVBoxLayout(this);

    auto* row = new QHBoxLayout;
    auto* picture = new QLabel;
    // Drawn for the screen's pixel density, so that it stays sharp at 200 %.
    const qreal ratio = devicePixelRatioF();
    // At a ratio of 1.5 this asks for 108 pixels (72 * 1.5); marked with that ratio, the pixmap
    // still takes 72 units in the layout.
    QPixmap pixmap = icons::app_pixmap(qRound(PICTURE_PX * ratio));
    pixmap.setDevicePixelRatio(ratio);
    picture->setPixmap(pixmap);
    picture->setAlignment(Qt::AlignTop);
    row->addWidget(picture);

    // The name, version and paragraph are escaped before they are joined to the tags, so a `<` or
    // `&` in them shows as a character and only the literals here act as markup.
    auto* text = new QLabel(
        QStringLiteral("<h3>") +
        (appenv::APP_NAME + QLatin1Char(' ') + appenv::APP_VERSION).toHtmlEscaped() +
        QStringLiteral("</h3><p>") +
        i18n::tr("Отдалечен достъп между два компютъра по 9-цифрен код. Екранът, клавиатурата и "
                 "клипбордът вървят направо между тях, криптирано (WebRTC); "
                 "rendezvous.quorlvurn.com само ги запознава.")
            .toHtmlEscaped() +
        QStringLiteral("</p>"));
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    layout->addLayout(row);

    auto* details =
        new QLabel(i18n::tr("Система: {sys} · код на програмата: {code} · сървър: {host}",
                            {{"sys", system_line()},
                             {"code", appenv::APP_CODE},
                             {"host", appenv::service_host(appenv::base_url())}}));
    details->setObjectName(QStringLiteral("Small"));
    details->setTextFormat(Qt::PlainText);
    details->setWordWrap(true);
    layout->addWidget(details);

    if (package_updates) {
        auto* updates = new QLabel(
            i18n::tr("Новите версии идват от пакетния мениджър на системата, не от програмата."));
        updates->setObjectName(QStringLiteral("Muted"));
        updates->setTextFormat(Qt::PlainText);
        updates->setWordWrap(true);
        layout->addWidget(updates);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    dialogs::relabel(*buttons, QDialogButtonBox::Close, i18n::tr("Затвори"));
    layout->addWidget(buttons);
    // Close has the reject role, so the box reports it as rejected(). reject() only hides the
    // dialog, which keeps it usable for the next present().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    dialogs::fit(*this);
}

// show() alone wouldn't bring forward a dialog that is already open behind another window, so it
// is also raised and activated.
void AboutDialog::present() {
    show();
    raise();
    activateWindow();
}

QString AboutDialog::system_line() {
    QString kernel = QSysInfo::kernelType();
    // The first letter may be touched only when there is one; "linux" becomes "Linux".
    if (!kernel.isEmpty())
        kernel[0] = kernel[0].toUpper();
    return QStringList{kernel, QSysInfo::kernelVersion(), QSysInfo::prettyProductName(),
                       QSysInfo::currentCpuArchitecture()}
        .join(QLatin1Char(' '));
}

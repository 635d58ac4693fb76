/*
 * Shows file transfers as rows and keeps them current from snapshots. TransferList::update_snap
 * feeds a snapshot to the model, which reports the row it touched and whether that row is new; the
 * list then creates a TransferRow or repaints the one it finds by transfer id in m_rows. A click
 * on a row's button goes up through the list as a cancel signal, or opens the folder of a finished
 * file. The model and m_rows must hold the same ids.
 */
#include "ui/files/transfer_list.h"

#include "app/i18n.h"
#include "ui/files/shared.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int ICON_PX = 22;

// A style name or property changed after the widget was styled: style it again.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace

TransferRow::TransferRow(const models::TransferView& view, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("Row"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 8, 8);
    layout->setSpacing(10);

    auto* icon = new QLabel(this);
    icon->setFixedSize(ICON_PX, ICON_PX);
    // Drawn at the screen's pixel density, so that 200 % stays sharp.
    const int px = qRound(ICON_PX * devicePixelRatioF());
    // At 150 % px is 33, at 200 % it is 44. update_snap does not touch the icon, so the arrow
    // keeps the direction of the first view.
    icon->setPixmap(
        icons::glyph(view.outgoing ? QStringLiteral("file_up") : QStringLiteral("file_down"),
                     theme::token(QStringLiteral("glyph")), px)
            .pixmap(ICON_PX, ICON_PX));
    layout->addWidget(icon);

    auto* middle = new QVBoxLayout;
    middle->setSpacing(4);
    m_name = ui_files::plain(new QLabel(this));
    m_name->setObjectName(QStringLiteral("ItemName"));
    m_name->setStyleSheet(QStringLiteral("font-size: 13px;"));
    // Ignored lets the label be narrower than its text; otherwise a long name would hold the row
    // wide and _elide() could not shorten it.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    middle->addWidget(m_name);
    m_bar = new QProgressBar(this);
    m_bar->setTextVisible(false);
    m_bar->setRange(0, models::BAR_MAX);
    middle->addWidget(m_bar);
    m_info = ui_files::plain(new QLabel(this));
    m_info->setObjectName(QStringLiteral("Small"));
    m_info->setWordWrap(true);
    m_info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    middle->addWidget(m_info);
    layout->addLayout(middle, 1);

    m_button = ui_files::button({}, this, "Link");
    connect(m_button, &QPushButton::clicked, this, &TransferRow::_clicked);
    layout->addWidget(m_button);

    // Comes last because it writes to the name, bar, info and button widgets built above.
    update_snap(view);
}

void TransferRow::update_snap(const models::TransferView& view) {
    m_view = view;
    _elide();
    m_name->setToolTip(view.name);

    m_info->setText(view.info);
    const QString info_style = view.failed ? QStringLiteral("Error") : QStringLiteral("Small");
    if (m_info->objectName() != info_style) {
        m_info->setObjectName(info_style);
        repolish(m_info);
    }

    m_bar->setValue(view.bar);
    if (m_bar->property("state").toString() != view.bar_state) {
        m_bar->setProperty("state", view.bar_state);
        repolish(m_bar);
    }

    switch (view.action) {
    case models::RowAction::OpenFolder:
        m_button->setText(i18n::tr("Отвори папката"));
        break;
    case models::RowAction::Cancel:
        m_button->setText(i18n::tr("Отказ"));
        break;
    case models::RowAction::None:
        break;
    }
    m_button->setAccessibleName(m_button->text());
    // Buttons of different rows share a text, so the file name tells a screen reader which
    // transfer this one belongs to.
    m_button->setAccessibleDescription(view.name);
    m_button->setVisible(view.action != models::RowAction::None);
}

void TransferRow::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    _elide();
}

void TransferRow::_elide() {
    // The style sheet's font counts only once the label is polished, and the measuring below needs
    // it. Eliding starts from the full name in m_view, not from the label's text, so a row that
    // grows gets its letters back. At a width of 40 pixels the name is still cut to fit 60.
    m_name->ensurePolished();
    m_name->setText(m_name->fontMetrics().elidedText(m_view.name, Qt::ElideMiddle,
                                                     std::max(m_name->width(), NAME_MIN_PX)));
}

void TransferRow::_clicked() {
    // The state decides, not the button's text: "done" opens the folder, other states ask for a
    // cancel. With an empty saved_path, open_folder() takes the download folder.
    if (m_view.state == QLatin1String("done"))
        ui_files::open_folder(m_view.saved_path);
    else
        Q_EMIT cancel(static_cast<int>(m_view.id));
}

TransferList::TransferList(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("Transfers"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout;
    auto* section = new QLabel(i18n::tr("ФАЙЛОВЕ"), this);
    section->setObjectName(QStringLiteral("Section"));
    header->addWidget(section);
    header->addStretch(1);
    auto* folder = ui_files::button(i18n::tr("Папката „Quorl Vurn“"), this, "Link");
    connect(folder, &QPushButton::clicked, this, [] { ui_files::open_folder(); });
    header->addWidget(folder);
    auto* clear = ui_files::button(i18n::tr("Изчисти"), this, "Link");
    connect(clear, &QPushButton::clicked, this, &TransferList::clear_finished);
    header->addWidget(clear);
    layout->addLayout(header);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("Plain"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setMaximumHeight(SCROLL_MAX);
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("PlainInner"));
    m_column = new QVBoxLayout(inner);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(6);
    // Pushes the rows to the top and must stay the last item: with two rows count() is 3, and
    // update_snap inserts the next row at index 2.
    m_column->addStretch(1);
    m_scroll->setWidget(inner);
    layout->addWidget(m_scroll);

    hide();
}

void TransferList::update_snap(const QJsonObject& snapshot) {
    const models::Transfers::Change change = m_model.update(snapshot);
    const models::TransferView& view = m_model.at(change.row);
    if (change.added) {
        auto* row = new TransferRow(view, m_scroll->widget());
        connect(row, &TransferRow::cancel, this, &TransferList::cancel);
        // Above the stretch, below the rows before it.
        m_column->insertWidget(m_column->count() - 1, row);
        m_rows.insert(view.id, row);
    } else {
        // value() gives null for an id without a row, so a transfer the model calls known must be
        // in m_rows.
        m_rows.value(view.id)->update_snap(view);
    }
    _fit();
    show();
}

void TransferList::clear_finished() {
    // take() drops the entry before the widget is deleted, so m_rows keeps no dangling pointer; Qt
    // removes a deleted widget from its layout.
    for (const qint64 id : m_model.clear_finished())
        delete m_rows.take(id);
    _fit();
    if (m_rows.isEmpty())
        hide();
}

// Asks for 74 pixels a row up to the cap: two rows give 148, three 222, and four would need 296
// but get 230. Without rows it falls to 0.
void TransferList::_fit() {
    m_scroll->setMinimumHeight(std::min(SCROLL_MAX, ROW_PX * static_cast<int>(m_rows.size())));
}

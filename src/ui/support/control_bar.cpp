#include "ui/support/control_bar.h"

#include "app/i18n.h"
#include "ui/support/support_texts.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QScreen>

namespace {

constexpr int CORNER = 12;

// The bar keeps its own red whatever the theme: it must stand out on any desktop.
const char STYLE[] = R"css(
QWidget#ControlBar { background: #b91c1c; border-bottom-left-radius: 12px;
                     border-bottom-right-radius: 12px; }
QWidget#ControlBar QLabel { color: #ffffff; font-weight: 600; background: transparent; }
QWidget#ControlBar QPushButton { background: #ffffff; color: #b91c1c; border: none;
                                 border-radius: 8px; padding: 6px 14px; font-weight: 700; }
)css";

QPushButton* bar_button(const QString& text) {
    auto* b = new QPushButton(text);
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// Division that rounds down also for a bar wider than the screen.
int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace

ControlBar::ControlBar(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus) {
    setObjectName(QStringLiteral("ControlBar"));
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(QString::fromLatin1(STYLE));
    setWindowTitle(i18n::tr("Бърза помощ от Quorl"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 10, 8);
    layout->setSpacing(14);
    m_dot = new QLabel(QStringLiteral("●"));
    // The blink must not move the text beside it.
    QSizePolicy keep = m_dot->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_dot->setSizePolicy(keep);
    m_text = new QLabel;
    m_text->setTextFormat(Qt::PlainText); // the staff member's name comes from the service
    m_files = bar_button(i18n::tr("Файлове"));
    m_files->setToolTip(i18n::tr("Изпрати файл на служителя / получени файлове"));
    m_files->hide();
    m_stop = bar_button(i18n::tr("Спри"));
    layout->addWidget(m_dot);
    layout->addWidget(m_text);
    layout->addWidget(m_files);
    layout->addWidget(m_stop);
    connect(m_files, &QPushButton::clicked, this, &ControlBar::files_requested);
    connect(m_stop, &QPushButton::clicked, this, &ControlBar::stop_requested);

    m_blink.setInterval(BLINK_MS);
    connect(&m_blink, &QTimer::timeout, this, [this] { m_dot->setVisible(!m_dot->isVisible()); });
}

void ControlBar::show_for(const QString& name, bool control) {
    const QString org = support_texts::ORG;
    m_text->setText(
        control ? i18n::tr("Компютърът ви се управлява от {org} ({name})",
                           {{"org", org}, {"name", name}})
                : i18n::tr("{org} ({name}) вижда екрана ви", {{"org", org}, {"name", name}}));
    m_dot->show();
    _place();
    m_blink.start();
    show();
    raise();
}

void ControlBar::set_files(bool on) {
    m_files->setVisible(on);
    if (isVisible())
        _place();
    else
        adjustSize();
}

void ControlBar::hide_bar() {
    m_blink.stop();
    hide();
}

QPoint ControlBar::top_centre(const QRect& area, int width) {
    return {area.left() + floor_half(area.width() - width), area.top()};
}

void ControlBar::_place() {
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(top_centre(screen->availableGeometry(), width()));
}

void ControlBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Without a compositor a translucent corner would show black: the window itself is cut to
    // the rounded shape, with the top corners square against the screen's edge.
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(rect()), CORNER, CORNER);
    const QRegion top(0, 0, width(), height() / 2);
    setMask(QRegion(rounded.toFillPolygon().toPolygon()).united(top));
}

#include "ui/viewer/canvas.h"

#include "app/i18n.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <array>

namespace viewer {

namespace {

const QColor MARGIN(0x0b, 0x0d, 0x14);
const QColor WAITING(0x94, 0xa3, 0xb8);

// The host pointer's arrow, relative to its tip, in widget pixels at every scale.
constexpr std::array<QPointF, 7> ARROW = {
    {{0, 0}, {0, 17}, {4, 13}, {7, 19}, {10, 18}, {7, 12}, {12, 12}}};

// Qt's angle delta of one wheel notch.
constexpr int NOTCH = 120;

// The modifier bits of input injection: Shift 1, Control 2, Alt 4, Meta 8.
int modifier_bits(Qt::KeyboardModifiers held) {
    return (held & Qt::ShiftModifier ? 1 : 0) | (held & Qt::ControlModifier ? 2 : 0) |
           (held & Qt::AltModifier ? 4 : 0) | (held & Qt::MetaModifier ? 8 : 0);
}

} // namespace

Canvas::Canvas(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent); // every pixel is painted here
    setAcceptDrops(true);
    setAccessibleName(i18n::tr("Екранът на другия компютър"));
    m_move_timer.setSingleShot(true);
    m_move_timer.setTimerType(Qt::PreciseTimer); // never early: at most one move per interval
    m_move_timer.setInterval(MOVE_EVERY_MS);
    connect(&m_move_timer, &QTimer::timeout, this, &Canvas::_flush_move);
    connect(&m_tiles, &TilePipeline::completed, this, &Canvas::_completed);
}

void Canvas::apply_tile(const protocol::TileHeader& header, const QByteArray& data) {
    m_tiles.push(header, data);
}

void Canvas::_completed(const FrameStats& stats) {
    // A fresh or resized picture repaints everything; a change only where it landed.
    if (stats.clear || image().size() != m_painted_size)
        update();
    else
        update(_on_widget(stats.bounds));
}

void Canvas::set_cursor(int x, int y) {
    if (!m_cursor && m_control)
        setCursor(Qt::BlankCursor); // from now on the drawn arrow is the pointer
    if (const std::optional<QPointF> tip = _tip())
        update(_arrow_area(*tip));
    m_cursor = QPoint(x, y);
    if (const std::optional<QPointF> tip = _tip())
        update(_arrow_area(*tip));
}

void Canvas::set_control(bool on) {
    m_control = on;
    if (on)
        return;
    m_pending_move.reset();
    m_move_timer.stop();
    setCursor(Qt::ArrowCursor);
}

QRectF Canvas::fitted() const {
    const QImage& img = image();
    if (img.isNull())
        return QRectF(rect());
    const double s = std::min(static_cast<double>(width()) / img.width(),
                              static_cast<double>(height()) / img.height());
    const QSizeF size(img.width() * s, img.height() * s);
    return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

std::optional<QPointF> Canvas::remote(QPointF at) const {
    const QImage& img = image();
    const QRectF fit = fitted();
    if (img.isNull() || fit.width() <= 0)
        return std::nullopt;
    const double s = img.width() / fit.width();
    return QPointF(std::clamp((at.x() - fit.left()) * s, 0.0, img.width() - 1.0),
                   std::clamp((at.y() - fit.top()) * s, 0.0, img.height() - 1.0));
}

std::optional<QPointF> Canvas::_tip() const {
    const QImage& img = image();
    if (!m_cursor || img.isNull())
        return std::nullopt;
    const QRectF fit = fitted();
    const double s = fit.width() / img.width();
    return QPointF(fit.left() + m_cursor->x() * s, fit.top() + m_cursor->y() * s);
}

QRect Canvas::_arrow_area(QPointF tip) {
    // The polygon's box plus the outline's width.
    return QRect(static_cast<int>(tip.x()) - 2, static_cast<int>(tip.y()) - 2, 16, 23);
}

QRect Canvas::_on_widget(const QRect& r) const {
    const QRectF fit = fitted();
    const double s = fit.width() / image().width();
    return QRectF(fit.left() + r.x() * s, fit.top() + r.y() * s, r.width() * s, r.height() * s)
        .toAlignedRect()
        .adjusted(-2, -2, 2, 2);
}

void Canvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), MARGIN);
    const QImage& img = image();
    if (img.isNull()) {
        p.setPen(WAITING);
        p.drawText(rect(), Qt::AlignCenter, i18n::tr("Чака картина…"));
        return;
    }
    const QRectF fit = fitted();
    // Smoothing only when the picture is shown smaller than it is (in screen pixels).
    if (fit.width() * devicePixelRatioF() < img.width())
        p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(fit, img);
    m_painted_size = img.size();
    if (const std::optional<QPointF> tip = _tip()) {
        QPolygon arrow;
        for (const QPointF& point : ARROW)
            arrow << QPoint(static_cast<int>(tip->x() + point.x()),
                            static_cast<int>(tip->y() + point.y()));
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 1.5));
        p.setBrush(QColor(0, 0, 0, 200));
        p.drawPolygon(arrow);
    }
}

void Canvas::mouseMoveEvent(QMouseEvent* event) {
    if (!m_control)
        return;
    const std::optional<QPointF> at = remote(event->position());
    if (!at)
        return;
    m_pending_move = at;
    if (!m_move_timer.isActive())
        m_move_timer.start();
}

void Canvas::_flush_move() {
    m_move_timer.stop();
    if (!m_pending_move)
        return;
    const QPointF at = *m_pending_move;
    m_pending_move.reset();
    Q_EMIT mouse_moved(at);
}

void Canvas::mousePressEvent(QMouseEvent* event) {
    _press(event);
}

// A double click reaches the host as another press: down, up, down, up.
void Canvas::mouseDoubleClickEvent(QMouseEvent* event) {
    _press(event);
}

void Canvas::_press(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    _button(event, true);
}

void Canvas::mouseReleaseEvent(QMouseEvent* event) {
    _button(event, false);
}

// A button goes after any pending move, so the host sees the pointer where the click is.
void Canvas::_button(QMouseEvent* event, bool down) {
    if (!m_control)
        return;
    const std::optional<QPointF> at = remote(event->position());
    if (!at)
        return;
    _flush_move();
    Q_EMIT mouse_button(down, event->button(), *at);
}

void Canvas::wheelEvent(QWheelEvent* event) {
    if (!m_control)
        return;
    // Whole notches only: a touchpad's smaller steps give 0 and are not added up.
    const QPoint delta = event->angleDelta();
    Q_EMIT wheel(delta.x() / NOTCH, delta.y() / NOTCH, remote(event->position()));
}

bool Canvas::event(QEvent* event) {
    // Every key but F11 goes to the host instead of the program's shortcuts.
    if (event->type() == QEvent::ShortcutOverride && m_control &&
        static_cast<QKeyEvent*>(event)->key() != Qt::Key_F11) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

// Tab too belongs to the host while it is in control.
bool Canvas::focusNextPrevChild(bool next) {
    return m_control ? false : QWidget::focusNextPrevChild(next);
}

void Canvas::keyPressEvent(QKeyEvent* event) {
    if (!m_control || event->isAutoRepeat() || event->key() == Qt::Key_F11) {
        event->ignore();
        return;
    }
    Q_EMIT key(true, event->key(), event->text(), modifier_bits(event->modifiers()),
               static_cast<int>(event->nativeVirtualKey()));
}

void Canvas::keyReleaseEvent(QKeyEvent* event) {
    if (!m_control || event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    Q_EMIT key(false, event->key(), event->text(), modifier_bits(event->modifiers()),
               static_cast<int>(event->nativeVirtualKey()));
}

// Whatever the control: no modifier may stay held on the host when the user switches away.
void Canvas::focusOutEvent(QFocusEvent* event) {
    for (const int k : {Qt::Key_Shift, Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta})
        Q_EMIT key(false, k, QString(), 0, 0);
    QWidget::focusOutEvent(event);
}

void Canvas::dragEnterEvent(QDragEnterEvent* event) {
    dragMoveEvent(event);
}

void Canvas::dragMoveEvent(QDragMoveEvent* event) {
    if (m_accept_files && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void Canvas::dropEvent(QDropEvent* event) {
    if (!m_accept_files)
        return;
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    Q_EMIT files_dropped(paths);
}

} // namespace viewer

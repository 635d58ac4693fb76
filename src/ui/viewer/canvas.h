#pragma once
// The remote picture and the user's input over it: tiles drawn into the off-screen frame image
// and painted once per frame, fitted into the widget and centred, the host's pointer drawn as an
// arrow; mouse, wheel and keys turned into frame-pixel input while control is granted, and files
// dropped on the picture. GUI thread.

#include "link/protocol.h"
#include "ui/viewer/tile_pipeline.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace viewer {

// Mouse moves leave at most this often (about 60 a second), each with the newest position.
inline constexpr int MOVE_EVERY_MS = 16;

class Canvas : public QWidget {
    Q_OBJECT
public:
    explicit Canvas(QWidget* parent = nullptr);

    // One tile of the picture; the widget repaints on the frame's last tile.
    void apply_tile(const protocol::TileHeader& header, const QByteArray& data);
    // The host's pointer, in frame pixels.
    void set_cursor(int x, int y);
    // Input is forwarded only while on; off again at the end, with the local pointer back.
    void set_control(bool on);
    bool control() const { return m_control; }
    void set_accept_files(bool on) { m_accept_files = on; }
    bool accept_files() const { return m_accept_files; }

    // Null until the first usable tile.
    const QImage& image() const { return m_tiles.frame().image(); }
    // Tiles still being decoded off the GUI thread.
    bool decoding() const { return m_tiles.busy(); }
    const std::optional<QPoint>& cursor_pos() const { return m_cursor; }
    // Where the picture is drawn: scaled to fit (enlarged as well) and centred; the whole widget
    // while there is none.
    QRectF fitted() const;
    // The frame pixel under a widget position, clamped onto the picture; absent without one.
    std::optional<QPointF> remote(QPointF at) const;

Q_SIGNALS:
    void mouse_moved(QPointF at);
    void mouse_button(bool down, Qt::MouseButton button, QPointF at);
    // Whole notches; `at` where the pointer maps onto the picture.
    void wheel(int dx, int dy, std::optional<QPointF> at);
    // `mods`: the modifier bits of input injection (Shift 1, Control 2, Alt 4, Meta 8).
    void key(bool down, int k, const QString& text, int mods, int vk);
    void files_dropped(const QStringList& paths);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _completed(const FrameStats& stats);
    void _press(QMouseEvent* event);
    void _button(QMouseEvent* event, bool down);
    void _flush_move();
    // The widget area a frame rectangle covers, with a margin for smooth scaling.
    QRect _on_widget(const QRect& frame_rect) const;
    // The host pointer's arrow, tip at `tip` in widget pixels.
    static QRect _arrow_area(QPointF tip);
    std::optional<QPointF> _tip() const;

    TilePipeline m_tiles;
    QSize m_painted_size; // the frame size last painted
    std::optional<QPoint> m_cursor;
    bool m_control = false;
    bool m_accept_files = false;
    std::optional<QPointF> m_pending_move;
    QTimer m_move_timer;
};

} // namespace viewer

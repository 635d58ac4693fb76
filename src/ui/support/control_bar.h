#pragma once
// The red bar at the top of the screen while a staff member is connected to this computer in
// quick support: who it is, the files button and "Спри". Frameless, always on top, shown without
// taking the focus from what the customer is doing. GUI thread.

#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;

class ControlBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int BLINK_MS = 700;

    explicit ControlBar(QWidget* parent = nullptr);

    // Names the staff member (and always our organisation), fits and places the bar at the top
    // centre of the primary screen, starts the blink and shows it.
    void show_for(const QString& name, bool control);
    // Shows or hides "Файлове"; a visible bar is fitted and centred again.
    void set_files(bool on);
    void hide_bar();

    // Where the bar goes on a screen whose available area is `area`, for a bar `width` wide.
    static QPoint top_centre(const QRect& area, int width);

    QLabel* dot() const { return m_dot; }
    QLabel* text() const { return m_text; }
    QPushButton* files_button() const { return m_files; }
    QPushButton* stop_button() const { return m_stop; }
    bool blinking() const { return m_blink.isActive(); }

Q_SIGNALS:
    void stop_requested();
    void files_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _place();

    QLabel* m_dot = nullptr;
    QLabel* m_text = nullptr;
    QPushButton* m_files = nullptr;
    QPushButton* m_stop = nullptr;
    QTimer m_blink;
};

#pragma once
// The host's desktop as the tests see and drive it from outside the host program: a grab of the
// whole root window, drawing on the root window, and a window that records the clicks and the
// text that reach it.

#include <QImage>
#include <QRect>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

struct xcb_connection_t;
struct _XDisplay;

namespace e2e {

// The root window of `display` as an RGB32 image; null on failure.
QImage grab_screen(const QString& display);

// Mean absolute difference per channel between two images of one size, and the share of pixels
// where some channel differs by more than `far`.
struct Difference {
    double mean = 0;
    double far_share = 0;
};
Difference compare(const QImage& a, const QImage& b, int far = 48);

// Draws on the root window through its own connection.
class Desk {
public:
    explicit Desk(const QString& display);
    ~Desk();
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;
    bool ok() const { return m_conn != nullptr; }

    void fill(int x, int y, int w, int h, std::uint32_t rgb);
    // Puts an image at (x, y) in strips that fit the server's request size.
    void put(int x, int y, const QImage& image);
    // Copies a part of the root window onto itself (a scroll).
    void copy(int sx, int sy, int w, int h, int dx, int dy);
    // Waits until the server did everything asked so far.
    void sync();

private:
    xcb_connection_t* m_conn = nullptr;
    std::uint32_t m_root = 0;
    std::uint32_t m_gc = 0;
    int m_depth = 24;
};

// A window on `display` that takes the keyboard focus and records, on a thread of its own, every
// button press and the text of every key press, each with the monotonic time it was read.
class Recorder {
public:
    Recorder(const QString& display, const QRect& geometry, std::uint32_t background = 0x2a4d69);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    struct Click {
        int x = 0; // root coordinates
        int y = 0;
        int button = 0;
        double t_ms = 0;
    };
    struct Key {
        char32_t cp = 0; // 0 for keys without text
        unsigned long keysym = 0;
        double t_ms = 0;
        bool repeat = false; // the server's own repeat of a key still held
    };
    // Mapped and holding the focus.
    bool ready() const { return m_ready; }
    // From now on every button press fills the window with the next of two colours (a click
    // whose effect shows on the screen), right as the press is read.
    void recolour_on_click(bool on) { m_recolour = on; }
    const QString& error() const { return m_error; }
    std::vector<Click> clicks() const;
    std::vector<Key> keys() const;
    QString text() const;
    // The text of the presses alone, the server's repeats of held keys left out: each key the
    // host pressed, once.
    QString pressed_text() const;
    void clear();

private:
    void run();

    _XDisplay* m_dpy = nullptr;
    unsigned long m_window = 0;

    QRect m_geometry;
    std::uint32_t m_background;
    QString m_display;
    QString m_error;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_recolour{false};
    int m_clicks_seen = 0; // the recording thread's only
    mutable std::mutex m_mutex;
    std::vector<Click> m_clicks;
    std::vector<Key> m_keys;
    std::set<unsigned> m_held; // key codes down now; the recording thread's only
    std::thread m_thread;
};

double monotonic_ms();

} // namespace e2e

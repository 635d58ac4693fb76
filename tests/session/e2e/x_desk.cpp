/*
 * Test-side X11 helpers, in two halves that share no connection. The XCB half reads the root
 * window in bands, compares images, and queues drawing requests on the root window that a sync
 * pushes through. The Xlib half opens a window and starts a thread that reads its events, turns
 * key presses into characters and appends clicks and keys to lists. Test code reads those lists as
 * copies under a mutex, while the focus, stop and recolour flags are atomics. Event times come
 * from the same monotonic clock that tests can call, so the two can be subtracted.
 */
#include "session/e2e/x_desk.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace e2e {

// The steady clock has an arbitrary epoch, so a value means something only next to another one
// from this function. It does not jump when the wall clock is set.
double monotonic_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Opens and closes its own connection on each call, so a grab depends on no other object. If any
// band fails, the whole image is dropped rather than returned half filled.
QImage grab_screen(const QString& display) {
    xcb_connection_t* conn = xcb_connect(display.toLatin1().constData(), nullptr);
    QImage out;
    // xcb_connect returns an object even when it fails, so the error state is what tells, and the
    // disconnect below runs on both paths.
    if (!xcb_connection_has_error(conn)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        const int w = screen->width_in_pixels;
        const int h = screen->height_in_pixels;
        out = QImage(w, h, QImage::Format_RGB32);
        // In bands: one reply of a whole 1920×1080 screen exceeds what some servers send at once.
        for (int y = 0; y < h; y += 128) {
            // The last band takes what is left: a height of 1080 gives eight bands of 128 rows and
            // one of 56.
            const int band = std::min(128, h - y);
            xcb_get_image_reply_t* reply = xcb_get_image_reply(
                conn,
                xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0,
                              static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(band), ~0u),
                nullptr);
            if (!reply) {
                out = QImage();
                break;
            }
            const std::uint8_t* data = xcb_get_image_data(reply);
            // The row length comes from the reply, so padding at the end of a row is skipped. The
            // pixel loop itself expects four bytes per pixel with blue first.
            const int stride = xcb_get_image_data_length(reply) / band;
            for (int row = 0; row < band; ++row) {
                auto* line = reinterpret_cast<QRgb*>(out.scanLine(y + row));
                const std::uint8_t* src = data + row * stride;
                for (int x = 0; x < w; ++x)
                    line[x] = qRgb(src[x * 4 + 2], src[x * 4 + 1], src[x * 4]);
            }
            std::free(reply);
        }
    }
    xcb_disconnect(conn);
    return out;
}

Difference compare(const QImage& a, const QImage& b, int far) {
    Difference d;
    // Images that cannot be compared get the largest possible difference, so a failed grab never
    // passes for a match. A null b is caught by the size test once a is not null.
    if (a.size() != b.size() || a.isNull())
        return {255, 1};
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    qint64 far_count = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int dr = std::abs(qRed(p[col]) - qRed(q[col]));
            const int dg = std::abs(qGreen(p[col]) - qGreen(q[col]));
            const int db = std::abs(qBlue(p[col]) - qBlue(q[col]));
            sum += dr + dg + db;
            // A pixel counts once, by its worst channel. With far at 48, channel differences of
            // 30, 0 and 60 add 90 to the sum, a mean of 30 for that pixel, and count it as far
            // because 60 exceeds 48.
            far_count += std::max({dr, dg, db}) > far;
        }
    }
    const double pixels = static_cast<double>(x.width()) * x.height();
    d.mean = sum / (3 * pixels);
    d.far_share = static_cast<double>(far_count) / pixels;
    return d;
}

Desk::Desk(const QString& display) {
    xcb_connection_t* conn = xcb_connect(display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(conn)) {
        // A failed connection still has to be released. m_conn stays null, which is what ok()
        // reports and the destructor checks.
        xcb_disconnect(conn);
        return;
    }
    m_conn = conn;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
    m_root = screen->root;
    m_depth = screen->root_depth;
    m_gc = xcb_generate_id(m_conn);
    // Without this, each copy() would make the server send exposure events, which nothing here
    // reads, and they would pile up on the connection.
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(m_conn, m_gc, m_root, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    sync();
}

Desk::~Desk() {
    if (m_conn)
        xcb_disconnect(m_conn);
}

// The server handles one connection's requests in order, so a reply to this cheap query means
// everything queued before it has been carried out. The reply is freed unread.
void Desk::sync() {
    std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
}

// Only queues the request, as do put() and copy(): call sync() before expecting the result on the
// screen.
void Desk::fill(int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(m_conn, m_gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(m_conn, m_root, m_gc, 1, &rect);
}

void Desk::put(int x, int y, const QImage& image) {
    // RGB32 rows are exactly width * 4 bytes with no padding, so several rows can be sent as one
    // block from the first scan line.
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    const int row_bytes = img.width() * 4;
    // Stay well inside the maximum request length (in 4-byte units).
    const int max_bytes = static_cast<int>(
        std::min<std::uint32_t>(xcb_get_maximum_request_length(m_conn), 1u << 20) * 4 - 64);
    // With the cap of 1 << 20 units, a strip holds at most 4194240 bytes, which is 546 rows at a
    // width of 1920. At least one row is sent per pass, so the loop always advances.
    const int rows = std::max(1, max_bytes / row_bytes);
    for (int top = 0; top < img.height(); top += rows) {
        const int n = std::min(rows, img.height() - top);
        xcb_put_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, m_gc,
                      static_cast<std::uint16_t>(img.width()), static_cast<std::uint16_t>(n),
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + top), 0,
                      static_cast<std::uint8_t>(m_depth), static_cast<std::uint32_t>(n * row_bytes),
                      img.constScanLine(top));
    }
}

void Desk::copy(int sx, int sy, int w, int h, int dx, int dy) {
    xcb_copy_area(m_conn, m_root, m_root, m_gc, static_cast<std::int16_t>(sx),
                  static_cast<std::int16_t>(sy), static_cast<std::int16_t>(dx),
                  static_cast<std::int16_t>(dy), static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(h));
}

Recorder::Recorder(const QString& display, const QRect& geometry, std::uint32_t background)
    : m_geometry(geometry), m_background(background), m_display(display) {
    // Must come before the display is opened: the connection is set up on this thread and then
    // used on the recording thread.
    XInitThreads();
    m_dpy = XOpenDisplay(display.toLatin1().constData());
    if (!m_dpy) {
        // No thread is started on this path, and m_error is not written after the constructor, so
        // it can be read without the lock.
        m_error = QStringLiteral("cannot open ") + display;
        return;
    }
    XSetWindowAttributes attrs{};
    attrs.background_pixel = m_background;
    // Keeps a window manager from placing or decorating the window, so it sits at the given
    // geometry; run() then asks for the focus itself.
    attrs.override_redirect = True;
    attrs.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask;
    m_window =
        XCreateWindow(m_dpy, DefaultRootWindow(m_dpy), geometry.x(), geometry.y(),
                      static_cast<unsigned>(geometry.width()),
                      static_cast<unsigned>(geometry.height()), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
    // The server's own repeats of a held key then come as presses without releases between.
    XkbSetDetectableAutoRepeat(m_dpy, True, nullptr);
    XMapRaised(m_dpy, m_window);
    XSync(m_dpy, False);
    // Started last, when the window and its event mask exist. From here until the join in the
    // destructor, only run() uses m_dpy.
    m_thread = std::thread([this] { run(); });
}

Recorder::~Recorder() {
    // The thread has to be gone before the window and the display are, since run() uses both until
    // it sees the flag.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_dpy) {
        XDestroyWindow(m_dpy, m_window);
        XCloseDisplay(m_dpy);
    }
}

void Recorder::run() {
    pollfd fd{ConnectionNumber(m_dpy), POLLIN, 0};
    while (!m_stop) {
        // XPending comes before poll because events already read into Xlib's queue would not make
        // the socket readable. The 20 ms limit bounds how long an idle thread takes to notice
        // m_stop.
        if (!XPending(m_dpy)) {
            poll(&fd, 1, 20);
            continue;
        }
        XEvent ev;
        XNextEvent(m_dpy, &ev);
        // Taken before any handling, so the server round trips below do not shift the recorded
        // time.
        const double at = monotonic_ms();
        switch (ev.type) {
        case MapNotify:
            // Done on MapNotify and not right after mapping, because the server rejects focus on a
            // window that is not viewable yet. Readiness waits for the FocusIn that follows.
            XSetInputFocus(m_dpy, m_window, RevertToPointerRoot, CurrentTime);
            XFlush(m_dpy);
            break;
        case FocusIn:
            m_ready = true;
            break;
        case FocusOut:
            m_ready = false;
            break;
        case MappingNotify:
            // The host types characters missing from the keymap through remapped keycodes.
            XRefreshKeyboardMapping(&ev.xmapping);
            break;
        case ButtonPress: {
            if (m_recolour) {
                // The count grows only while recolouring is on: the first such click gives
                // 0xd08030, the second 0x3080d0, and so on. A new background shows only once the
                // window is cleared, hence the call after it.
                const unsigned long colour = ++m_clicks_seen % 2 ? 0xd08030 : 0x3080d0;
                XSetWindowBackground(m_dpy, m_window, colour);
                XClearWindow(m_dpy, m_window);
                XFlush(m_dpy);
            }
            std::lock_guard lock(m_mutex);
            m_clicks.push_back(
                {ev.xbutton.x_root, ev.xbutton.y_root, static_cast<int>(ev.xbutton.button), at});
            break;
        }
        case KeyRelease:
            m_held.erase(ev.xkey.keycode);
            break;
        case KeyPress: {
            // insert reports false when the code is already in the set. A held key arriving as
            // press, press, press, release is recorded as false, true, true, and the release makes
            // the next press a fresh one.
            const bool repeat = !m_held.insert(ev.xkey.keycode).second;
            // Straight from the server: the host maps characters missing from the keymap onto
            // spare keycodes just before pressing them, and Xlib's cached keymap may lag.
            int per = 0;
            const auto kc = static_cast<KeyCode>(ev.xkey.keycode);
            KeySym* map = XGetKeyboardMapping(m_dpy, kc, 1, &per);
            KeySym keysym = NoSymbol;
            if (map && per > 0) {
                // Column 0 is the plain symbol and column 1 the shifted one; an empty shifted
                // column falls back to the plain one.
                const int level = (ev.xkey.state & ShiftMask) && per > 1 ? 1 : 0;
                keysym = map[level] != NoSymbol ? map[level] : map[0];
                // Letters listed once stand for both cases.
                if (level == 1 && map[1] == NoSymbol) {
                    // For a key listed as a with an empty second column, Shift gives A here.
                    // Symbols without case come back unchanged.
                    KeySym lower = NoSymbol;
                    KeySym upper = NoSymbol;
                    XConvertCase(map[0], &lower, &upper);
                    keysym = upper;
                }
            }
            if (map)
                XFree(map);
            const std::uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
            // Locked only for the append, after the keymap round trip, so readers do not wait on
            // the server.
            std::lock_guard lock(m_mutex);
            m_keys.push_back({static_cast<char32_t>(cp), keysym, at, repeat});
            break;
        }
        default:
            break;
        }
    }
}

std::vector<Recorder::Click> Recorder::clicks() const {
    std::lock_guard lock(m_mutex);
    return m_clicks;
}

std::vector<Recorder::Key> Recorder::keys() const {
    std::lock_guard lock(m_mutex);
    return m_keys;
}

// Control characters such as Return and Delete, and keys with code point 0, are left out here but
// stay in keys(). Repeats are included.
QString Recorder::text() const {
    std::lock_guard lock(m_mutex);
    QString out;
    for (const Key& k : m_keys)
        if (k.cp >= 0x20 && k.cp != 0x7f)
            out += QString::fromUcs4(&k.cp, 1);
    return out;
}

QString Recorder::pressed_text() const {
    std::lock_guard lock(m_mutex);
    QString out;
    for (const Key& k : m_keys)
        if (!k.repeat && k.cp >= 0x20 && k.cp != 0x7f)
            out += QString::fromUcs4(&k.cp, 1);
    return out;
}

// Leaves m_held and the colour count alone, as they belong to the recording thread. A key held
// across the call therefore still records its next press as a repeat.
void Recorder::clear() {
    std::lock_guard lock(m_mutex);
    m_clicks.clear();
    m_keys.clear();
}

} // namespace e2e

/*
 * Runs an Xvfb process for one test process and keeps an xcb connection to it, through which tests
 * paint the root window, move the pointer and read input state. The constructor launches the
 * server, learns its display number, connects and creates a drawing context; the first failure
 * sets the error text and leaves m_conn null. The drawing and query methods need m_conn, so ok()
 * has to hold before they are called. Monitor changes go over a short-lived Xlib connection
 * instead. The destructor disconnects, stops the server and puts DISPLAY back.
 */
#include "host/private_x.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <QDeadlineTimer>

#include <cstdlib>

namespace testing_support {

PrivateX::PrivateX(int width, int height, const QStringList& extra) {
    // qgetenv gives an empty value for both an unset and an empty variable, so the flag is what
    // lets the destructor choose between restoring and unsetting. Both are saved before the first
    // early return, which keeps the restore right after a failed start too.
    m_had_display = qEnvironmentVariableIsSet("DISPLAY");
    m_old_display = qgetenv("DISPLAY");
    // -displayfd 1: the server picks a free display and writes its number to stdout when ready.
    m_server.setProcessChannelMode(QProcess::SeparateChannels);
    m_server.start(QStringLiteral("Xvfb"),
                   QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"),
                               QStringLiteral("-screen"), QStringLiteral("0"),
                               QStringLiteral("%1x%2x24").arg(width).arg(height),
                               QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                               QStringLiteral("-noreset"), QStringLiteral("-br")} +
                       extra);
    if (!m_server.waitForStarted(10000)) {
        m_error = "Xvfb did not start: " + m_server.errorString().toStdString();
        return;
    }
    QDeadlineTimer deadline(20000);
    QByteArray out;
    // The number may arrive in pieces, so output is collected until its newline. The state check
    // ends the wait early when the server exits.
    while (!out.contains('\n') && !deadline.hasExpired() && m_server.state() == QProcess::Running) {
        m_server.waitForReadyRead(200);
        out += m_server.readAllStandardOutput();
    }
    if (!out.contains('\n')) {
        m_error = "Xvfb gave no display: " + m_server.readAllStandardError().toStdString();
        return;
    }
    // Trimming drops the newline: "99\n" becomes ":99".
    m_display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
    qputenv("DISPLAY", m_display.toLatin1());
    xcb_connection_t* conn = xcb_connect(m_display.toLatin1().constData(), nullptr);
    // xcb_connect returns an object even on failure, and that object must still be disconnected.
    // m_conn is assigned only after this check, so ok() stays false.
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        m_error = "cannot connect to " + m_display.toStdString();
        return;
    }
    m_conn = conn;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
    m_gc = xcb_generate_id(m_conn);
    xcb_create_gc(m_conn, m_gc, m_root, 0, nullptr);
    sync();
}

PrivateX::~PrivateX() {
    if (m_conn)
        xcb_disconnect(m_conn);
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
    if (m_had_display)
        qputenv("DISPLAY", m_old_display);
    else
        qunsetenv("DISPLAY");
}

void PrivateX::sync() {
    // The server handles one connection's requests in order, so a reply to this cheap query proves
    // that the earlier ones were processed.
    std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
}

void PrivateX::fill(int x, int y, int w, int h, std::uint32_t rgb) {
    const std::uint32_t value = rgb;
    xcb_change_gc(m_conn, m_gc, XCB_GC_FOREGROUND, &value);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(m_conn, m_root, m_gc, 1, &rect);
    sync();
}

void PrivateX::set_monitors(const std::vector<std::array<int, 4>>& monitors) {
    // Xlib here: xcb's SetMonitor request is mis-sized in this libxcb.
    Display* dpy = XOpenDisplay(m_display.toLatin1().constData());
    if (!dpy)
        return;
    const Window root = DefaultRootWindow(dpy);
    int count = 0;
    XRRMonitorInfo* current = XRRGetMonitors(dpy, root, False, &count);
    for (int i = 0; i < count; ++i) {
        // Automatic monitors are the server's own, derived from outputs; only those set by a
        // client are deleted.
        if (!current[i].automatic)
            XRRDeleteMonitor(dpy, root, current[i].name);
    }
    XRRFreeMonitors(current);
    // The automatic monitor goes away once its output belongs to one of ours.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    int n = 0;
    for (const auto& m : monitors) {
        // Appended, not "M" + ...: GCC 12 warns falsely (-Wrestrict) on that form when optimising.
        std::string name = "M";
        name += std::to_string(++n);
        // Only M1 takes a real output; later monitors are plain rectangles without one.
        const bool first = n == 1 && res && res->noutput > 0;
        XRRMonitorInfo* info = XRRAllocateMonitor(dpy, first ? 1 : 0);
        if (first)
            info->outputs[0] = res->outputs[0];
        info->name = XInternAtom(dpy, name.c_str(), False);
        info->primary = n == 1;
        info->x = m[0];
        info->y = m[1];
        info->width = m[2];
        info->height = m[3];
        info->mwidth = m[2] / 4;
        info->mheight = m[3] / 4;
        XRRSetMonitor(dpy, root, info);
        XRRFreeMonitors(info);
    }
    if (res)
        XRRFreeScreenResources(res);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

void PrivateX::warp_pointer(int x, int y) {
    xcb_warp_pointer(m_conn, XCB_NONE, m_root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
}

int PrivateX::keys_down() {
    xcb_query_keymap_reply_t* reply =
        xcb_query_keymap_reply(m_conn, xcb_query_keymap(m_conn), nullptr);
    int n = 0;
    if (reply) {
        // The reply is a bitmap with one bit per keycode, so the set bits add up to the keys held.
        for (std::uint8_t byte : reply->keys)
            n += __builtin_popcount(byte);
        std::free(reply);
    }
    return n;
}

unsigned PrivateX::pointer_buttons() {
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(m_conn, xcb_query_pointer(m_conn, m_root), nullptr);
    unsigned mask = 0;
    if (reply) {
        // Buttons 1 and 3 held give 0x500, which becomes 0b101.
        mask = (reply->mask >> 8) & 0x1f; // Button1Mask is 1 << 8
        std::free(reply);
    }
    return mask;
}

} // namespace testing_support

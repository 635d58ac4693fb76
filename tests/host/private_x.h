#pragma once
// A private X server for one test process, so that grabs, the pointer and the keymap cannot be
// disturbed by tests running in parallel against the shared display. Drawing helpers paint
// straight onto the root window.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace testing_support {

class PrivateX {
public:
    // Starts Xvfb with one screen of width×height×24 and points DISPLAY at it. Check ok().
    PrivateX(int width, int height, const QStringList& extra = {});
    ~PrivateX();
    bool ok() const { return m_conn != nullptr; }
    QString display() const { return m_display; }
    std::string error() const { return m_error; }

    // Fills a rectangle of the root window with 0xRRGGBB and waits until the server did it.
    void fill(int x, int y, int w, int h, std::uint32_t rgb);
    // Replaces the server's monitors by the given ones (RandR), each as x, y, w, h.
    void set_monitors(const std::vector<std::array<int, 4>>& monitors);
    void warp_pointer(int x, int y);
    // How many keys the server holds down; which pointer buttons (bit 0 = button 1).
    int keys_down();
    unsigned pointer_buttons();
    void sync();

private:
    QProcess m_server;
    QString m_display;
    QByteArray m_old_display;
    bool m_had_display = false;
    xcb_connection_t* m_conn = nullptr;
    std::uint32_t m_root = 0;
    std::uint32_t m_gc = 0;
    std::string m_error;
};

// The process's own server in tests run by the private-X test main; null elsewhere.
extern PrivateX* private_x;

} // namespace testing_support

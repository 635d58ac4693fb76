// Windows injection through SendInput: absolute pointer moves over the whole virtual desktop
// (relative moves would go through the pointer acceleration), wheel steps of WHEEL_DELTA, named
// keys by virtual-key code and characters as KEYEVENTF_UNICODE strokes, which type any letter
// whatever keyboard layout is active.

#include "host/inputctl.h"

#include <QHash>

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace inputctl {
namespace {

// How one named key is injected; key() turns it into a single keyboard event.
struct Vk {
    WORD code;
    bool extended; // sent with KEYEVENTF_EXTENDEDKEY: the key of the separate block
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. has_named() and key() read the same table, so a name that has_named() confirms is one
// that key() can press.
const QHash<QString, Vk>& named_keys() {
    static const QHash<QString, Vk> table = {
        {"esc", {VK_ESCAPE, false}},
        {"tab", {VK_TAB, false}},
        {"backspace", {VK_BACK, false}},
        {"enter", {VK_RETURN, false}},
        {"insert", {VK_INSERT, true}},
        {"delete", {VK_DELETE, true}},
        {"pause", {VK_PAUSE, false}},
        {"print_screen", {VK_SNAPSHOT, true}},
        {"home", {VK_HOME, true}},
        {"end", {VK_END, true}},
        {"left", {VK_LEFT, true}},
        {"up", {VK_UP, true}},
        {"right", {VK_RIGHT, true}},
        {"down", {VK_DOWN, true}},
        {"page_up", {VK_PRIOR, true}},
        {"page_down", {VK_NEXT, true}},
        {"shift", {VK_SHIFT, false}},
        {"ctrl", {VK_CONTROL, false}},
        {"cmd", {VK_LWIN, true}},
        {"alt", {VK_MENU, false}},
        {"caps_lock", {VK_CAPITAL, false}},
        {"num_lock", {VK_NUMLOCK, true}},
        {"scroll_lock", {VK_SCROLL, false}},
        {"menu", {VK_APPS, true}},
        {"alt_gr", {VK_RMENU, true}},
        {"space", {VK_SPACE, false}},
        {"f1", {VK_F1, false}},
        {"f2", {VK_F2, false}},
        {"f3", {VK_F3, false}},
        {"f4", {VK_F4, false}},
        {"f5", {VK_F5, false}},
        {"f6", {VK_F6, false}},
        {"f7", {VK_F7, false}},
        {"f8", {VK_F8, false}},
        {"f9", {VK_F9, false}},
        {"f10", {VK_F10, false}},
        {"f11", {VK_F11, false}},
        {"f12", {VK_F12, false}},
    };
    return table;
}

// Native codes of the separate block, sent as extended keys like the named ones.
bool extended_vk(int code) {
    // Keys such as VK_INSERT and the arrows share their codes with the numeric pad, and only the
    // extended flag tells the two apart. VK_RWIN, VK_RCONTROL and VK_DIVIDE have no entry in
    // named_keys(), so key() reaches them only as native codes.
    switch (code) {
    case VK_INSERT:
    case VK_DELETE:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
    case VK_RMENU:
    case VK_RCONTROL:
    case VK_NUMLOCK:
    case VK_SNAPSHOT:
    case VK_DIVIDE:
        return true;
    default:
        return false;
    }
}

// All events go in one SendInput call, which keeps other input from slipping in between them. A
// count below the one asked for throws; scroll(0, 0) and an empty text arrive with nothing and
// return quietly.
void send(INPUT* inputs, UINT count) {
    if (count == 0)
        return;
    if (SendInput(count, inputs, sizeof(INPUT)) != count)
        throw std::runtime_error("SendInput was refused (error " + std::to_string(GetLastError()) +
                                 ")");
}

// Virtual-key strokes pass a scan code of 0. Unicode strokes must pass vk 0, as the UTF-16 unit
// travels in wScan. The zeroed time field lets the system stamp the event itself.
INPUT key_input(WORD vk, WORD scan, DWORD flags) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    in.ki.dwFlags = flags;
    return in;
}

// Keeps no state: each call builds its events afresh, and a refusal by SendInput reaches the
// caller as the exception thrown in send().
class WinInjector final : public Injector {
public:
    void move(int x, int y) override {
        // Absolute coordinates run 0..65535 across the virtual desktop, both ends included.
        const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN);
        // The origin is negative when a monitor lies left of or above the primary one, so it is
        // subtracted below. The metrics are read on every move, which picks up a changed monitor
        // layout.
        const int vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
        // At least 2, so that the divisor vw - 1 is never zero.
        const int vw = std::max(2, GetSystemMetrics(SM_CXVIRTUALSCREEN));
        const int vh = std::max(2, GetSystemMetrics(SM_CYVIRTUALSCREEN));
        INPUT in{};
        in.type = INPUT_MOUSE;
        // Adding half the divisor rounds to the nearest step. With vx 0 and vw 1920, x = 0 gives
        // 0, x = 960 gives 32785 and x = 1919 gives 65535. The product is taken in long long
        // because an offset above 32768 pixels would overflow a 32-bit int.
        in.mi.dx =
            static_cast<LONG>(((static_cast<long long>(x - vx) * 65535) + (vw - 1) / 2) / (vw - 1));
        in.mi.dy =
            static_cast<LONG>(((static_cast<long long>(y - vy) * 65535) + (vh - 1) / 2) / (vh - 1));
        in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
        send(&in, 1);
    }

    // The event carries no position, so the click lands wherever the last move() left the pointer.
    void button(Button b, bool down) override {
        INPUT in{};
        in.type = INPUT_MOUSE;
        switch (b) {
        case Button::Left:
            in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
            break;
        case Button::Right:
            in.mi.dwFlags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
            break;
        case Button::Middle:
            in.mi.dwFlags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
            break;
        }
        send(&in, 1);
    }

    void scroll(int dx, int dy) override {
        INPUT in[2]{};
        // Counts the filled entries, so a purely horizontal scroll uses in[0] and no empty event
        // is sent.
        UINT n = 0;
        if (dy != 0) {
            in[n].type = INPUT_MOUSE;
            in[n].mi.dwFlags = MOUSEEVENTF_WHEEL;
            // A negative step survives the cast: dy = -2 becomes -240 as a DWORD, which Windows
            // reads back as signed.
            in[n].mi.mouseData =
                static_cast<DWORD>(dy * WHEEL_DELTA); // positive: away from the user
            ++n;
        }
        if (dx != 0) {
            in[n].type = INPUT_MOUSE;
            in[n].mi.dwFlags = MOUSEEVENTF_HWHEEL;
            in[n].mi.mouseData = static_cast<DWORD>(dx * WHEEL_DELTA);
            ++n;
        }
        send(in, n);
    }

    bool has_named(const QString& name) override { return named_keys().contains(name); }

    void key(const Key& key, bool down) override {
        // Added to the flags of either kind of key, so press and release differ in this bit alone.
        const DWORD up = down ? 0 : KEYEVENTF_KEYUP;
        if (key.kind == Key::Named) {
            const auto it = named_keys().constFind(key.value);
            if (it == named_keys().constEnd())
                return;
            INPUT in = key_input(it->code, 0, up | (it->extended ? KEYEVENTF_EXTENDEDKEY : 0));
            send(&in, 1);
        } else if (key.kind == Key::Native) {
            // Virtual-key codes run from 1 to 254; a code outside that range is dropped without an
            // error, like an unknown name.
            if (key.code <= 0 || key.code > 0xfe)
                return;
            INPUT in = key_input(static_cast<WORD>(key.code), 0,
                                 up | (extended_vk(key.code) ? KEYEVENTF_EXTENDEDKEY : 0));
            send(&in, 1);
        } else {
            text(key.value, down);
        }
    }

private:
    void text(const QString& value, bool down) {
        // One character goes down and up with the viewer's key; a longer text (a composed
        // sequence) is typed whole on the press. A character outside the BMP is its two UTF-16
        // units, each a stroke of its own, as Windows expects.
        if (value.size() > 1 && !(value.size() == 2 && value.at(0).isHighSurrogate())) {
            // The press has already sent both halves of every stroke, so the release has nothing
            // left to lift.
            if (!down)
                return;
            std::vector<INPUT> strokes;
            for (QChar unit : value) {
                strokes.push_back(key_input(0, unit.unicode(), KEYEVENTF_UNICODE));
                strokes.push_back(
                    key_input(0, unit.unicode(), KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
            }
            send(strokes.data(), static_cast<UINT>(strokes.size()));
            return;
        }
        // For a surrogate pair the press sends two downs and the release two ups, in the same
        // order.
        std::vector<INPUT> strokes;
        for (QChar unit : value)
            strokes.push_back(
                key_input(0, unit.unicode(), KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP)));
        send(strokes.data(), static_cast<UINT>(strokes.size()));
    }
};

} // namespace

// Nothing is opened or probed here, so a refusal to inject first shows at the first event sent.
std::unique_ptr<Injector> open_injector() {
    return std::make_unique<WinInjector>();
}

} // namespace inputctl

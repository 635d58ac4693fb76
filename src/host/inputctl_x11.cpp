// Input injection on X11 through XTest, on a Display of its own. Characters the keymap cannot
// produce in its current state are typed through spare keycodes mapped to their keysym.

#include "host/inputctl.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <QHash>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace inputctl {
namespace {

using Clock = std::chrono::steady_clock;

// Receivers re-read the keymap only when they process MappingNotify: a keycode remapped again too
// soon would turn characters still in flight into the new one.
constexpr auto REMAP_QUIET = std::chrono::milliseconds(100);
constexpr auto REMAP_SETTLE = std::chrono::milliseconds(30);

KeySym named_keysym(const QString& name) {
    static const QHash<QString, KeySym> table = {
        {"esc", XK_Escape},
        {"tab", XK_Tab},
        {"backspace", XK_BackSpace},
        {"enter", XK_Return},
        {"insert", XK_Insert},
        {"delete", XK_Delete},
        {"pause", XK_Pause},
        {"print_screen", XK_Print},
        {"home", XK_Home},
        {"end", XK_End},
        {"left", XK_Left},
        {"up", XK_Up},
        {"right", XK_Right},
        {"down", XK_Down},
        {"page_up", XK_Prior},
        {"page_down", XK_Next},
        {"shift", XK_Shift_L},
        {"ctrl", XK_Control_L},
        {"cmd", XK_Super_L},
        {"alt", XK_Alt_L},
        {"caps_lock", XK_Caps_Lock},
        {"num_lock", XK_Num_Lock},
        {"scroll_lock", XK_Scroll_Lock},
        {"menu", XK_Menu},
        {"alt_gr", XK_ISO_Level3_Shift},
        {"space", XK_space},
        {"f1", XK_F1},
        {"f2", XK_F2},
        {"f3", XK_F3},
        {"f4", XK_F4},
        {"f5", XK_F5},
        {"f6", XK_F6},
        {"f7", XK_F7},
        {"f8", XK_F8},
        {"f9", XK_F9},
        {"f10", XK_F10},
        {"f11", XK_F11},
        {"f12", XK_F12},
    };
    return table.value(name, NoSymbol);
}

KeySym char_keysym(char32_t cp) {
    // Latin-1 keysyms equal their code points; everything else has the Unicode keysym range.
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff))
        return cp;
    return 0x01000000 | cp;
}

class X11Injector final : public Injector {
public:
    X11Injector() {
        m_dpy = XOpenDisplay(nullptr);
        if (!m_dpy)
            throw std::runtime_error("cannot open the X display");
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(m_dpy, &event, &error, &major, &minor)) {
            XCloseDisplay(m_dpy);
            throw std::runtime_error("XTest липсва");
        }
        // Injection keeps working while another client holds a grab.
        XTestGrabControl(m_dpy, True);
        XDisplayKeycodes(m_dpy, &m_min_keycode, &m_max_keycode);
        find_spare_keycodes();
    }

    ~X11Injector() override {
        // Give the spare keycodes back their empty mapping.
        for (const auto& [keycode, slot] : m_remapped) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(m_dpy, keycode, 2, none, 1);
        }
        XSync(m_dpy, False);
        XCloseDisplay(m_dpy);
    }

    void move(int x, int y) override {
        XTestFakeMotionEvent(m_dpy, DefaultScreen(m_dpy), x, y, CurrentTime);
        XFlush(m_dpy);
    }

    void button(Button b, bool down) override {
        const unsigned number = b == Button::Left ? 1 : b == Button::Middle ? 2 : 3;
        XTestFakeButtonEvent(m_dpy, number, down ? True : False, CurrentTime);
        XFlush(m_dpy);
    }

    void scroll(int dx, int dy) override {
        // Buttons 4 and 5 scroll up and down, 6 and 7 left and right; Qt reads 6 as positive x.
        click_steps(dy > 0 ? 4 : 5, std::abs(dy));
        click_steps(dx > 0 ? 6 : 7, std::abs(dx));
        XFlush(m_dpy);
    }

    bool has_named(const QString& name) override {
        const KeySym ks = named_keysym(name);
        return ks != NoSymbol && XKeysymToKeycode(m_dpy, ks) != 0;
    }

    void key(const Key& key, bool down) override {
        if (key.kind == Key::Named) {
            const KeyCode kc = XKeysymToKeycode(m_dpy, named_keysym(key.value));
            if (kc)
                fake_key(kc, down);
        } else if (key.kind == Key::Native) {
            if (key.code >= m_min_keycode && key.code <= m_max_keycode)
                fake_key(static_cast<KeyCode>(key.code), down);
        } else {
            text(key, down);
        }
        XFlush(m_dpy);
    }

private:
    void click_steps(unsigned number, int steps) {
        for (int i = 0; i < steps; ++i) {
            XTestFakeButtonEvent(m_dpy, number, True, CurrentTime);
            XTestFakeButtonEvent(m_dpy, number, False, CurrentTime);
        }
    }

    void fake_key(KeyCode kc, bool down) {
        XTestFakeKeyEvent(m_dpy, kc, down ? True : False, CurrentTime);
    }

    void text(const Key& key, bool down) {
        const std::u32string chars = key.value.toStdU32String();
        if (chars.size() != 1) {
            // A text of several characters (a composed sequence) is typed whole on the press.
            if (down) {
                for (char32_t c : chars) {
                    const Stroke stroke = stroke_for(c);
                    press(stroke);
                    fake_key(stroke.keycode, false);
                }
            }
            return;
        }
        if (down) {
            const Stroke stroke = stroke_for(chars[0]);
            m_held[key.value] = stroke.keycode;
            press(stroke);
            return;
        }
        // Release the very keycode the press used, even if the keymap changed since.
        const auto it = m_held.find(key.value);
        if (it != m_held.end()) {
            fake_key(it.value(), false);
            m_held.erase(it);
        }
    }

    // A key and the layout (XKB group) it is pressed in; `group` < 0: the present one.
    struct Stroke {
        KeyCode keycode = 0;
        int group = -1;
        int back = 0; // the group to return to after the press
    };

    // The press itself: in another layout, switched to just for it. The event carries its
    // group, so the client reads the character the key has there, whenever it reads it.
    void press(const Stroke& stroke) {
        if (stroke.group >= 0)
            XkbLockGroup(m_dpy, XkbUseCoreKbd, static_cast<unsigned>(stroke.group));
        fake_key(stroke.keycode, true);
        if (stroke.group >= 0)
            XkbLockGroup(m_dpy, XkbUseCoreKbd, static_cast<unsigned>(stroke.back));
    }

    // A key that gives `c`: in the keyboard's present layout, else in another of its layouts
    // (a Bulgarian letter on a "us,bg" keyboard), else a spare keycode mapped to it.
    Stroke stroke_for(char32_t c) {
        const KeySym ks = char_keysym(c);
        if (const KeyCode kc = XKeysymToKeycode(m_dpy, ks)) {
            XkbStateRec state{};
            XkbGetState(m_dpy, XkbUseCoreKbd, &state);
            const bool shift = state.mods & ShiftMask;
            const bool other = state.mods & (LockMask | Mod5Mask);
            const int level = shift ? 1 : 0;
            if (!other) {
                if (XkbKeycodeToKeysym(m_dpy, kc, state.group, level) == ks)
                    return {kc, -1, 0};
                for (int group = 0; group < XkbNumKbdGroups; ++group)
                    if (group != state.group && XkbKeycodeToKeysym(m_dpy, kc, group, level) == ks)
                        return {kc, group, state.group};
            }
        }
        return {remap(ks), -1, 0};
    }

    KeyCode remap(KeySym ks) {
        for (auto& [keycode, slot] : m_remapped) {
            if (slot.keysym == ks) {
                slot.used = Clock::now();
                return keycode;
            }
        }
        if (m_spare.empty())
            return 0;
        // The least recently used spare keycode, once it has been quiet long enough.
        KeyCode best = m_spare.front();
        Clock::time_point oldest = Clock::time_point::max();
        for (KeyCode kc : m_spare) {
            const auto it = m_remapped.find(kc);
            const Clock::time_point used =
                it == m_remapped.end() ? Clock::time_point::min() : it->second.used;
            if (used < oldest) {
                oldest = used;
                best = kc;
            }
        }
        if (oldest != Clock::time_point::min()) {
            const auto quiet = oldest + REMAP_QUIET;
            if (quiet > Clock::now())
                std::this_thread::sleep_until(quiet);
        }
        if (m_remapped.count(best)) {
            // A client that saw this keycode with its old symbol loses the first press after
            // the change (seen with Tk, every time): a press of a key that means nothing takes
            // that loss, so the character after it arrives.
            KeySym nothing[2] = {XK_VoidSymbol, XK_VoidSymbol};
            XChangeKeyboardMapping(m_dpy, best, 2, nothing, 1);
            XSync(m_dpy, False);
            std::this_thread::sleep_for(REMAP_SETTLE);
            fake_key(best, true);
            fake_key(best, false);
            XSync(m_dpy, False);
        }
        // The same symbol on both levels: Shift held by the viewer does not change it.
        KeySym both[2] = {ks, ks};
        XChangeKeyboardMapping(m_dpy, best, 2, both, 1);
        XSync(m_dpy, False);
        // Clients read the changed mapping when its notice reaches them; a press that comes
        // right behind it was now and then read with the old one and lost (seen with Tk).
        std::this_thread::sleep_for(REMAP_SETTLE);
        m_remapped[best] = Slot{ks, Clock::now()};
        return best;
    }

    void find_spare_keycodes() {
        int per = 0;
        const int count = m_max_keycode - m_min_keycode + 1;
        KeySym* map = XGetKeyboardMapping(m_dpy, static_cast<KeyCode>(m_min_keycode), count, &per);
        if (!map)
            return;
        for (int i = 0; i < count; ++i) {
            bool empty = true;
            for (int j = 0; j < per; ++j)
                empty = empty && map[i * per + j] == NoSymbol;
            if (empty)
                m_spare.push_back(static_cast<KeyCode>(m_min_keycode + i));
        }
        XFree(map);
        // All of them less a few left free for other tools: taking a keycode over for another
        // symbol races with clients that read the keymap late, so text in a script the layout
        // lacks should seldom need one.
        constexpr std::size_t LEFT_FREE = 4;
        constexpr std::size_t AT_LEAST = 8;
        if (m_spare.size() > AT_LEAST + LEFT_FREE)
            m_spare.resize(m_spare.size() - LEFT_FREE);
        else if (m_spare.size() > AT_LEAST)
            m_spare.resize(AT_LEAST);
    }

    struct Slot {
        KeySym keysym;
        Clock::time_point used;
    };

    Display* m_dpy = nullptr;
    int m_min_keycode = 8;
    int m_max_keycode = 255;
    std::vector<KeyCode> m_spare;
    std::map<KeyCode, Slot> m_remapped;
    QHash<QString, KeyCode> m_held;
};

} // namespace

std::unique_ptr<Injector> open_injector() {
    return std::make_unique<X11Injector>();
}

} // namespace inputctl

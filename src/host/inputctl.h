#pragma once
// The host's hand: replays the viewer's "mouse" and "key" messages on this desktop. Input is
// created and finished on the stream thread; mouse_event and key_event run on the network thread.
// All state sits behind one lock, so re-targeting and injection never see half a mapping.

#include "host/capture.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace inputctl {

inline constexpr int MOD_SHIFT = 1;
inline constexpr int MOD_CTRL = 2;
inline constexpr int MOD_ALT = 4;
inline constexpr int MOD_META = 8;

struct QtKey {
    int code; // Qt::Key value as the viewer sends it in "k"
    const char* name;
};
inline constexpr QtKey QT_KEYS[] = {
    {16777216, "esc"},          {16777217, "tab"},       {16777218, "tab"},
    {16777219, "backspace"},    {16777220, "enter"},     {16777221, "enter"},
    {16777222, "insert"},       {16777223, "delete"},    {16777224, "pause"},
    {16777225, "print_screen"}, {16777232, "home"},      {16777233, "end"},
    {16777234, "left"},         {16777235, "up"},        {16777236, "right"},
    {16777237, "down"},         {16777238, "page_up"},   {16777239, "page_down"},
    {16777248, "shift"},        {16777249, "ctrl"},      {16777250, "cmd"},
    {16777251, "alt"},          {16777252, "caps_lock"}, {16777253, "num_lock"},
    {16777254, "scroll_lock"},  {16777264, "f1"},        {16777265, "f2"},
    {16777266, "f3"},           {16777267, "f4"},        {16777268, "f5"},
    {16777269, "f6"},           {16777270, "f7"},        {16777271, "f8"},
    {16777272, "f9"},           {16777273, "f10"},       {16777274, "f11"},
    {16777275, "f12"},          {16777299, "cmd"},       {16777300, "cmd"},
    {16777301, "menu"},         {16781571, "alt_gr"},    {32, "space"},
};
// The named key of a Qt key code, or null.
const char* qt_key_name(long long code);

// One key as this object presses it: a named key, a character (or text) to type, or a native
// key code of this platform.
struct Key {
    enum Kind { Named, Text, Native } kind = Named;
    QString value; // the name or the text
    int code = 0;  // the native code
    bool operator==(const Key&) const = default;
    bool operator<(const Key& o) const {
        return std::tie(kind, value, code) < std::tie(o.kind, o.value, o.code);
    }
};

enum class Button { Left, Right, Middle };

// True when no character is a control, format, private-use, surrogate, unassigned or separator
// character (the ordinary space excepted).
bool printable(const QString& text);

// The key a "key" message stands for (the first of the seven rules that applies), or absent.
// Throws std::invalid_argument for a non-numeric "k" or "mods".
std::optional<Key> choose_key(const QJsonObject& message);

// Frame pixel to desktop pixel on `mon`, rounded half to even and clamped to the monitor.
std::pair<int, int> to_screen(const capture::Monitor& mon, std::pair<int, int> frame, double x,
                              double y);

// The platform's injection facility.
class Injector {
public:
    virtual ~Injector() = default;
    virtual void move(int x, int y) = 0;
    virtual void button(Button b, bool down) = 0;
    // Steps as the viewer sends them: positive dy up, positive dx as Qt's positive x delta.
    virtual void scroll(int dx, int dy) = 0;
    virtual bool has_named(const QString& name) = 0;
    // Press or release; a key that cannot be produced is ignored.
    virtual void key(const Key& key, bool down) = 0;
};

// Opens the platform's facility; throws std::runtime_error when it cannot.
std::unique_ptr<Injector> open_injector();

class Input {
public:
    // Loads the facility (throws when there is none or no desktop to talk to). The frame size
    // defaults to the monitor's own size.
    explicit Input(std::optional<capture::Monitor> monitor = std::nullopt,
                   std::optional<std::pair<int, int>> frame_size = std::nullopt);
    Input(std::unique_ptr<Injector> injector, std::optional<capture::Monitor> monitor,
          std::optional<std::pair<int, int>> frame_size);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Replaces the monitor and the frame size together.
    void set_monitor(const capture::Monitor& monitor,
                     std::optional<std::pair<int, int>> frame_size = std::nullopt);
    // Throw std::invalid_argument for non-numeric fields.
    void mouse_event(const QJsonObject& m);
    void key_event(const QJsonObject& m);
    // Lets go of every key and button held through this object; never stops at a failure.
    void release_all() noexcept;
    // Lets go of everything and ignores every later event: an event racing the end cannot press
    // a key that nobody releases.
    void close() noexcept;

    std::set<Key> pressed() const;
    std::set<Button> buttons() const;
    capture::Monitor mon() const;
    std::pair<int, int> frame() const;

private:
    void _release_locked() noexcept;

    mutable std::mutex m_mutex;
    bool m_closed = false;
    std::unique_ptr<Injector> m_injector;
    capture::Monitor m_mon;
    std::pair<int, int> m_frame{1, 1};
    std::set<Key> m_pressed;
    std::set<Button> m_buttons;
};

} // namespace inputctl

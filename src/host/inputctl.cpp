/*
 * Turns JSON mouse and key messages into calls on an Injector and remembers which keys and buttons
 * are down, so that they can be let go later. A message is parsed before the lock is taken, so a
 * malformed one throws without moving, pressing or recording anything. Under the lock, the closed
 * flag is tested first, then the event is injected, and only then are the held sets updated.
 * Positions are scaled from the viewer's frame to the monitor, both of which can be swapped
 * between events.
 */
#include "host/inputctl.h"

#include "app/received.h"

#include <QChar>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcInput, "inputctl")

namespace inputctl {
namespace {

// A numeric field; `fallback` when missing, an error when present and not a number.
double number(const QJsonObject& m, const char* field, double fallback) {
    const QJsonValue v = m.value(QLatin1String(field));
    if (v.isUndefined())
        return fallback;
    // A JSON null is present and not a number, so it throws; only a missing field gets the
    // fallback.
    if (!v.isDouble())
        throw std::invalid_argument(std::string("\"") + field + "\" is not a number");
    return v.toDouble();
}

// A whole-number field cut toward zero; 0 when missing, an error when present and not a
// number or beyond 1e15 either way.
long long integer(const QJsonObject& m, const char* field) {
    const double v = number(m, field, 0);
    const std::optional<qint64> n = received::integer(QJsonValue(v));
    if (!n || std::abs(v) > 1e15)
        throw std::invalid_argument(std::string("\"") + field + "\" is out of range");
    return *n;
}

// "vk" as a usable code: absent when missing, zero, not a number or beyond 1e9 either way.
std::optional<int> native_code(const QJsonObject& m) {
    const QJsonValue v = m.value(QLatin1String("vk"));
    // The 1e9 bound keeps the later narrowing to int lossless.
    if (!v.isDouble() || std::abs(v.toDouble()) > 1e9)
        return std::nullopt;
    const std::optional<qint64> code = received::integer(v);
    if (!code || *code == 0)
        return std::nullopt;
    return static_cast<int>(*code);
}

} // namespace

const char* qt_key_name(long long code) {
    // Several codes may share one name: 16777217 and 16777218 both give "tab".
    for (const QtKey& k : QT_KEYS) {
        if (k.code == code)
            return k.name;
    }
    return nullptr;
}

bool printable(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        char32_t cp = c.unicode();
        // A valid pair is judged as one code point and its second half skipped; a half on its own
        // makes the whole text unprintable.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(c, text.at(i + 1));
            ++i;
        } else if (c.isSurrogate()) {
            return false;
        }
        // The ordinary space is itself in Separator_Space, so it has to pass before the switch
        // rejects that category.
        if (cp == U' ')
            continue;
        switch (QChar::category(cp)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_PrivateUse:
        case QChar::Other_Surrogate:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            break;
        }
    }
    // Empty text also ends up here as printable, which is why choose_key tests for emptiness
    // separately.
    return true;
}

std::optional<Key> choose_key(const QJsonObject& m) {
    const long long k = integer(m, "k");
    const long long mods = integer(m, "mods");
    const QJsonValue txt_value = m.value(QLatin1String("txt"));
    const QString txt = txt_value.isString() ? txt_value.toString() : QString();
    // Shift is left out: a shifted character is still plain typing, so rule 2 may use its text.
    const bool command = (mods & (MOD_CTRL | MOD_ALT | MOD_META)) != 0;
    const bool text_ok = !txt.isEmpty() && printable(txt);

    // Named keys win over text, so k = 32 becomes "space" even when "txt" holds a blank.
    if (const char* name = qt_key_name(k)) // 1
        return Key{Key::Named, QString::fromLatin1(name), 0};
    if (text_ok && !command) // 2
        return Key{Key::Text, txt, 0};
    // Ctrl+C with k = 67 and mods = 2 gives "c"; with Shift added (mods = 3) it gives "C". The
    // case comes from Shift alone, and toLower leaves digits and signs as they are.
    if (k >= 32 && k <= 126) { // 3: Qt gives letters as upper-case codes
        const QChar c(static_cast<char16_t>(k));
        return Key{Key::Text, (mods & MOD_SHIFT) ? QString(c) : QString(c.toLower()), 0};
    }
    const std::optional<int> vk = native_code(m);
    // Reached for codes outside ASCII, such as a Cyrillic letter held with Ctrl: the native code
    // goes ahead of the text there.
    if (vk && command) // 4
        return Key{Key::Native, QString(), *vk};
    if (text_ok) // 5
        return Key{Key::Text, txt, 0};
    if (vk) // 6
        return Key{Key::Native, QString(), *vk};
    return std::nullopt; // 7
}

std::pair<int, int> to_screen(const capture::Monitor& mon, std::pair<int, int> frame, double x,
                              double y) {
    // An empty frame counts as one pixel, which avoids dividing by zero. With a 1920 wide monitor
    // and a 960 wide frame the factor is 2, so x = 100 lands 200 pixels from the monitor's left
    // edge.
    const double sx = static_cast<double>(mon.width) / std::max(1, frame.first);
    const double sy = static_cast<double>(mon.height) / std::max(1, frame.second);
    // nearbyint rounds half to even in the default rounding mode.
    const double px = mon.left + std::nearbyint(x * sx);
    const double py = mon.top + std::nearbyint(y * sy);
    // The last pixel inside the monitor: left = 1920 and width = 1920 give 3839. Taking a width of
    // at least 1 keeps this bound from falling below the left one, which std::clamp requires.
    const double right = mon.left + std::max(1, mon.width) - 1;
    const double bottom = mon.top + std::max(1, mon.height) - 1;
    // Clamping happens while the values are still doubles, so a huge coordinate cannot overflow
    // the conversion to int.
    return {static_cast<int>(std::clamp(px, double(mon.left), right)),
            static_cast<int>(std::clamp(py, double(mon.top), bottom))};
}

Input::Input(std::optional<capture::Monitor> monitor, std::optional<std::pair<int, int>> frame_size)
    : Input(open_injector(), monitor, frame_size) {}

Input::Input(std::unique_ptr<Injector> injector, std::optional<capture::Monitor> monitor,
             std::optional<std::pair<int, int>> frame_size)
    : m_injector(std::move(injector)) {
    // Without a monitor, a default-constructed one stands in until set_monitor is called again.
    set_monitor(monitor.value_or(capture::Monitor{}), frame_size);
}

// Nothing stays held down when the object goes, even if the owner forgot release_all.
Input::~Input() {
    // The injector is a member, so it still exists while this body runs.
    release_all();
}

void Input::set_monitor(const capture::Monitor& monitor,
                        std::optional<std::pair<int, int>> frame_size) {
    std::lock_guard lock(m_mutex);
    m_mon = monitor;
    m_frame = frame_size.value_or(std::make_pair(monitor.width, monitor.height));
}

void Input::mouse_event(const QJsonObject& m) {
    const QString action = m.value(QLatin1String("a")).toString();
    std::optional<std::pair<double, double>> at;
    // Both coordinates are needed; with only one, the event acts wherever the pointer already is.
    if (m.contains(QLatin1String("x")) && m.contains(QLatin1String("y")))
        at = std::make_pair(number(m, "x", 0), number(m, "y", 0));
    // A NaN would get through the clamp in to_screen, and converting it to int is undefined.
    if (at && (!std::isfinite(at->first) || !std::isfinite(at->second)))
        throw std::invalid_argument("coordinates are not finite");
    Button button = Button::Left;
    long long dx = 0, dy = 0;
    if (action == QLatin1String("down") || action == QLatin1String("up")) {
        const long long b = integer(m, "b");
        // Any other value, including a missing "b" read as 0, means the left button.
        button = b == 2 ? Button::Right : b == 4 ? Button::Middle : Button::Left;
    } else if (action == QLatin1String("wheel")) {
        dx = integer(m, "dx");
        dy = integer(m, "dy");
    }

    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    // The pointer moves first so that a press, release or wheel step takes effect at the message's
    // position. An action not handled below still moves it.
    if (at) {
        const auto [px, py] = to_screen(m_mon, m_frame, at->first, at->second);
        m_injector->move(px, py);
    }
    if (action == QLatin1String("down")) {
        m_injector->button(button, true);
        // Recorded after the injector returns; likewise a release that throws leaves the button in
        // the set, so _release_locked tries it again.
        m_buttons.insert(button);
    } else if (action == QLatin1String("up")) {
        m_injector->button(button, false);
        m_buttons.erase(button);
    } else if (action == QLatin1String("wheel") && (dx != 0 || dy != 0)) {
        // A runaway step count would hold the lock for ages; a notch burst never gets near this.
        constexpr long long MAX_STEPS = 100;
        // The limit is applied before narrowing to int: dy = 250 is sent as 100, dy = -250 as
        // -100.
        m_injector->scroll(static_cast<int>(std::clamp(dx, -MAX_STEPS, MAX_STEPS)),
                           static_cast<int>(std::clamp(dy, -MAX_STEPS, MAX_STEPS)));
    }
}

void Input::key_event(const QJsonObject& m) {
    const std::optional<Key> key = choose_key(m);
    if (!key)
        return;
    // Any action other than "down", even a missing one, counts as a release.
    const bool down = m.value(QLatin1String("a")).toString() == QLatin1String("down");
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    // A name the injector does not know is dropped here and so never enters m_pressed.
    if (key->kind == Key::Named && !m_injector->has_named(key->value))
        return;
    m_injector->key(*key, down);
    // Auto-repeat sends each press on, but the set holds the key once, so one release clears it.
    if (down)
        m_pressed.insert(*key);
    else
        m_pressed.erase(*key);
}

void Input::release_all() noexcept {
    // Unlike close, this leaves m_closed alone, so later events still work.
    std::lock_guard lock(m_mutex);
    _release_locked();
}

void Input::close() noexcept {
    std::lock_guard lock(m_mutex);
    // Set under the same lock as the release: an event waiting for the lock then sees the flag and
    // returns.
    m_closed = true;
    _release_locked();
}

// The caller must hold m_mutex, which is not recursive, so nothing in here may call the public
// methods that lock it.
void Input::_release_locked() noexcept {
    for (const Key& key : m_pressed) {
        // Each release has its own try, so one failure does not leave the remaining keys down.
        try {
            m_injector->key(key, false);
        } catch (const std::exception& e) {
            qCWarning(lcInput) << "Клавишът не се отпусна:" << e.what();
        }
    }
    for (const Button b : m_buttons) {
        try {
            m_injector->button(b, false);
        } catch (const std::exception& e) {
            qCWarning(lcInput) << "Бутонът не се отпусна:" << e.what();
        }
    }
    // Emptied even after failures, so a release that failed is not retried by a later call.
    m_pressed.clear();
    m_buttons.clear();
#if defined(_WIN32)
    // A modifier pressed outside this object (or whose release got lost) would keep every later
    // key of the local user modified.
    for (const char* name : {"shift", "ctrl", "alt"}) {
        // Sent whether or not m_pressed held the modifier.
        try {
            m_injector->key(Key{Key::Named, QString::fromLatin1(name), 0}, false);
        } catch (const std::exception& e) {
            qCWarning(lcInput) << "Клавишът не се отпусна:" << e.what();
        }
    }
#endif
}

// Returns a copy, which stays valid after the lock is gone while events go on changing the set.
std::set<Key> Input::pressed() const {
    std::lock_guard lock(m_mutex);
    return m_pressed;
}

std::set<Button> Input::buttons() const {
    std::lock_guard lock(m_mutex);
    return m_buttons;
}

capture::Monitor Input::mon() const {
    std::lock_guard lock(m_mutex);
    return m_mon;
}

std::pair<int, int> Input::frame() const {
    std::lock_guard lock(m_mutex);
    return m_frame;
}

} // namespace inputctl

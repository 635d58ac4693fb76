// Control messages as the host reads them off the "ctl" channel: the JSON text, and the "mouse"
// and "key" messages replayed on the desktop (here on an injector that only keeps count). An
// input is a conversation (see records.h): one message per record.

#include "fuzz_qt.h"

#include "host/inputctl.h"
#include "link/protocol.h"

#include <QJsonObject>

#include <set>
#include <stdexcept>

namespace {

// What the desktop would hold down at this moment.
struct Desk {
    std::set<inputctl::Key> keys;
    std::set<inputctl::Button> buttons;
};

class CountingInjector : public inputctl::Injector {
public:
    explicit CountingInjector(Desk& desk) : m_desk(desk) {}
    void move(int, int) override {}
    void button(inputctl::Button b, bool down) override {
        if (down)
            m_desk.buttons.insert(b);
        else
            m_desk.buttons.erase(b);
    }
    void scroll(int, int) override {}
    bool has_named(const QString& name) override { return name != QLatin1String("alt_gr"); }
    void key(const inputctl::Key& key, bool down) override {
        if (down)
            m_desk.keys.insert(key);
        else
            m_desk.keys.erase(key);
    }

private:
    Desk& m_desk;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Desk desk;
    {
        inputctl::Input input(std::make_unique<CountingInjector>(desk),
                              capture::Monitor{100, 50, 1920, 1080}, std::pair{1280, 720});
        for (const fuzzing::Record& record : fuzzing::split_records(data, size)) {
            const std::optional<QJsonObject> message =
                protocol::decode(QString::fromUtf8(fuzzing::bytes(record.bytes)));
            if (!message)
                continue;
            FUZZ_CHECK(message->value(QStringLiteral("t")).isString());
            const QString t = message->value(QStringLiteral("t")).toString();
            try {
                if (t == QLatin1String("mouse"))
                    input.mouse_event(*message);
                else if (t == QLatin1String("key"))
                    input.key_event(*message);
                else if (t == QLatin1String("monitor"))
                    input.set_monitor(capture::Monitor{0, 0, 800, 600}, std::pair{800, 600});
            } catch (const std::invalid_argument&) {
                // A field that is not a number: the message is dropped, as the peer drops it.
            }
            // What the object holds is exactly what the desktop holds.
            FUZZ_CHECK(input.pressed() == desk.keys);
            FUZZ_CHECK(input.buttons() == desk.buttons);
        }
        input.close();
        // Nothing stays held down once the session's input is closed.
        FUZZ_CHECK(desk.keys.empty() && desk.buttons.empty());
        FUZZ_CHECK(input.pressed().empty() && input.buttons().empty());
    }
    return 0;
}

/*
 * Drives a Device against a scripted service and checks how it gets its identity, polls, reports
 * what it learns and waits for the secret store. start() loads a stored code and token or
 * registers for new ones, ready follows, and each later poll answer is turned into Qt signals that
 * the tests count with spies. Tests change the Service fields between polls, while quiet_timing
 * keeps the device's own timers out of the way, so the numbers of requests are exact. Results
 * arrive through the event loop, so a test has to go through wait_for before it looks at them. The
 * store tests swap in a scripted store or run a real keyring on a private bus.
 */
#include "service/device.h"

#include "app/appenv.h"
#include "app/vault.h"
#include "service/api.h"

#include "support/http_responder.h"
#include "support/secret_services.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpResponder;
using testing_support::LogCapture;
using testing_support::PrivateBus;
using testing_support::ScopedEnv;
using testing_support::SilentService;
using testing_support::TestKeyring;
using testing_support::wait_for;

namespace {

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}
QJsonObject body_of(const HttpRequest& r) {
    return QJsonDocument::fromJson(r.body).object();
}

// The signals differ only in id and keep the order given, so a test can send them unsorted or
// repeat some.
QJsonArray signals_with(std::initializer_list<int> ids) {
    QJsonArray list;
    for (int id : ids)
        list.append(QJsonObject{{"id", id}, {"session_id", 7}, {"type", "offer"}});
    return list;
}

// A scripted service: registrations hand out codes in turn, polls answer from a queue (the last
// answer repeats), and the test can hold a poll or take the service down.
class Service {
public:
    std::mutex mutex; // the fields below
    std::deque<QJsonObject> polls;
    // Carries the same record that registration returns, so a poll nobody scripted reports no
    // change of the device.
    QJsonObject last_poll{{"device", QJsonObject{{"name", "PC"}}}};
    int next_code = 100000001;
    int register_failures = 0;
    int poll_status = 200;
    bool down = false;
    // While set, each poll waits on this semaphore before it is answered. The test owns it and has
    // to release a held poll.
    QSemaphore* hold = nullptr;

    // Declared after the fields its handler uses, so it is the first to be destroyed and no
    // request can reach a dead field.
    HttpResponder http{[this](const HttpRequest& r) { return answer(r); }};

    HttpReply answer(const HttpRequest& r) {
        // Copied under the lock but acquired after it is released. Waiting with the mutex held
        // would block the test as soon as it locks it to clear hold, and the gate would never
        // open.
        QSemaphore* gate = nullptr;
        {
            std::lock_guard lock(mutex);
            // The last field stands for a service that gives no answer at all: the device reports
            // itself offline instead of handling an HTTP error.
            if (down)
                return HttpReply{200, "", "", true};
            if (r.path == "/api/vurn/register") {
                // Counts down, so a value of 2 refuses two registrations and accepts the third. A
                // refused one uses up no code.
                if (register_failures > 0) {
                    --register_failures;
                    return HttpReply{500, "<html>busy</html>", "text/html"};
                }
                // The token is derived from the code: the first registration gives 100000001 with
                // tok-100000001, the next 100000002 with tok-100000002.
                const int code = next_code++;
                return HttpReply{200, json({{"code", QString::number(code)},
                                            {"token", QStringLiteral("tok-%1").arg(code)},
                                            {"device", QJsonObject{{"name", "PC"}}}})};
            }
            if (r.path != "/api/vurn/poll")
                return HttpReply{404, "{}"};
            // Answered before the queue is touched, so an error status does not use up a scripted
            // answer.
            if (poll_status != 200)
                return HttpReply{poll_status, "{}"};
            gate = hold;
        }
        if (gate)
            gate->acquire();
        // Locked again because the wait at the gate ran without it. The answer is chosen only now,
        // so one queued while the poll was held still counts.
        std::lock_guard lock(mutex);
        if (!polls.empty()) {
            last_poll = polls.front();
            polls.pop_front();
        }
        return HttpReply{200, json(last_poll)};
    }

    // Built from the responder's own record, where a poll still held at the gate already counts.
    // Tests use this to know that a request is under way.
    std::vector<HttpRequest> poll_requests() const {
        std::vector<HttpRequest> out;
        for (const HttpRequest& r : http.requests())
            if (r.path == "/api/vurn/poll")
                out.push_back(r);
        return out;
    }
};

// Intervals long enough that only the test decides when a poll happens.
DeviceTiming quiet_timing() {
    // Ten minutes for each poll interval is far beyond the length of a test, while the 20 ms
    // registration retry keeps the failure test quick.
    DeviceTiming t;
    t.poll_idle_ms = t.poll_no_rt_ms = t.poll_push_down_ms = t.poll_busy_ms = 600000;
    t.register_retry_ms = 20;
    t.push = false; // the push channel has tests of its own
    return t;
}

class DeviceTest : public testing::Test {
protected:
    void SetUp() override {
        appenv::init({});
        appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
    }
    // Returns a device that has registered but not polled yet. The spy has to be connected before
    // start(), or a quick ready could be missed.
    std::unique_ptr<Device> started(Api& api) {
        auto device = std::make_unique<Device>(api, nullptr, quiet_timing());
        QSignalSpy ready(device.get(), &Device::ready);
        device->start();
        EXPECT_TRUE(wait_for([&] { return ready.count() == 1; }));
        return device;
    }
    // Counts from the creation of the service, not from the call: after two polls, polled(2) is
    // true at once and polled(3) waits for a new one.
    bool polled(int n) {
        return wait_for([&] { return static_cast<int>(service.poll_requests().size()) >= n; });
    }

    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
    Service service;
};

TEST_F(DeviceTest, FirstStartRegistersAndARestartLoadsWithoutRegistering) {
    // The order of declarations matters in these tests: the device is destroyed first, then
    // calls_done, and the client last, since calls in the background may still use it.
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    QStringList order;
    {
        Device device(api, nullptr, quiet_timing());
        QObject::connect(&device, &Device::ready, [&] { order << "ready"; });
        QObject::connect(&device, &Device::changed, [&] { order << "changed"; });
        device.start();
        ASSERT_TRUE(wait_for([&] { return order.size() == 2; }));
        // ready comes before changed, so a listener that reacts to changed can rely on a device
        // that already has its code.
        EXPECT_EQ(order, (QStringList{"ready", "changed"}));
        EXPECT_EQ(device.code(), QStringLiteral("100000001"));
        EXPECT_EQ(device.name(), QStringLiteral("PC"));
        EXPECT_TRUE(service.poll_requests().empty()) << "no poll right after registering";
    }
    // The identity is split: the code goes to the settings, the token to the vault under a service
    // name that contains the base URL, with the code as the account.
    EXPECT_EQ(appenv::settings()->value("device_code").toString(), QStringLiteral("100000001"));
    EXPECT_EQ(vault::get(QStringLiteral("quorl_vurn@") + api.base_url(), "100000001"),
              QStringLiteral("tok-100000001"));
    const QJsonObject registration = body_of(service.http.requests()[0]);
    EXPECT_FALSE(registration.contains("kind"));
    // Six groups of four characters and five hyphens make 29.
    EXPECT_EQ(registration.value("machine_id").toString().size(), 29);

    // A new client and a new device share no memory with the first pair, so the identity can only
    // come from the settings and the vault.
    Api restarted(service.http.base_url());
    Device again(restarted, nullptr, quiet_timing());
    QSignalSpy ready(&again, &Device::ready);
    again.start();
    ASSERT_TRUE(wait_for([&] { return ready.count() == 1; }))
        << "a stored identity is ready once its token is read";
    EXPECT_FALSE(again.waiting_for_store());
    // Unlike a fresh registration, a loaded identity is polled for right away.
    ASSERT_TRUE(polled(1));
    EXPECT_EQ(service.http.count("POST", "/api/vurn/register"), 1);
    EXPECT_EQ(service.poll_requests()[0].headers.value("authorization"), "Bearer tok-100000001");
    // The entry lives in a store that can outlast the test, so the test removes its own token.
    vault::remove(QStringLiteral("quorl_vurn@") + api.base_url(), "100000001");
}

TEST_F(DeviceTest, SignalsArriveOnceInOrderAndAreAcknowledged) {
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    auto device = started(api);
    QList<qint64> delivered;
    QObject::connect(device.get(), &Device::signal,
                     [&](const QJsonObject& s) { delivered << s.value("id").toInteger(); });
    // Repeats overlap on purpose. The first answer delivers 3, 1, 2 as listed, without sorting. Of
    // the second only 4 is new, since 2 and 3 were delivered before.
    service.polls = {QJsonObject{{"signals", signals_with({3, 1, 2})}},
                     QJsonObject{{"signals", signals_with({2, 4, 3})}},
                     QJsonObject{{"signals", QJsonArray()}}};
    // sessions_seen fires once for each answered poll, even without sessions, so its count tells
    // when an answer has been handled. Calling poll() earlier could merge two polls into one.
    QSignalSpy seen(device.get(), &Device::sessions_seen);
    for (int n = 1; n <= 3; ++n) {
        device->poll();
        ASSERT_TRUE(wait_for([&] { return seen.count() == n; }));
    }
    EXPECT_EQ(delivered, (QList<qint64>{3, 1, 2, 4}));
    const auto polls = service.poll_requests();
    // The ack is the highest id received so far, sent with the next poll: 0 before anything
    // arrived, then 3, then 4. It is not the last id in the list, which was 2 after the first
    // answer.
    EXPECT_EQ(body_of(polls[0]).value("ack").toInteger(), 0);
    EXPECT_EQ(body_of(polls[1]).value("ack").toInteger(), 3);
    EXPECT_EQ(body_of(polls[2]).value("ack").toInteger(), 4);
}

TEST_F(DeviceTest, DeliveredIdsArePrunedToTheHighest) {
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    auto device = started(api);
    int delivered = 0;
    QList<qint64> second;
    QObject::connect(device.get(), &Device::signal, [&](const QJsonObject& s) {
        ++delivered;
        // The first 501 deliveries belong to the first answer, so only what the second one
        // delivers is collected.
        if (delivered > 501)
            second << s.value("id").toInteger();
    });
    QJsonArray many;
    for (int id = 1; id <= 501; ++id)
        many.append(QJsonObject{{"id", id}, {"session_id", 1}, {"type", "bye"}});
    // After 501 ids the device remembers just the 200 highest, 302 to 501. In the second answer
    // 302 and 501 are therefore dropped as known, while 1 and 301 are delivered again.
    service.polls = {QJsonObject{{"signals", many}},
                     QJsonObject{{"signals", signals_with({1, 302, 301, 501})}}};
    device->poll();
    ASSERT_TRUE(wait_for([&] { return delivered == 501; }));
    device->poll();
    ASSERT_TRUE(wait_for([&] { return delivered > 501; }));
    // The condition can never hold, so this just runs the event loop for 50 ms and lets any
    // unwanted further delivery show up.
    wait_for([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(second, (QList<qint64>{1, 301})) << "ids below the 200 highest were forgotten";
}

TEST_F(DeviceTest, PollsAskedForMeanwhileCollapseIntoOne) {
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    auto device = started(api);
    QSemaphore gate;
    {
        std::lock_guard lock(service.mutex);
        service.hold = &gate;
    }
    // This poll is held at the gate, so the three calls below all come while a request is under
    // way.
    device->poll();
    ASSERT_TRUE(polled(1));
    device->poll();
    device->poll();
    device->poll();
    {
        std::lock_guard lock(service.mutex);
        // Cleared before the release, so the follow-up poll finds no gate and is answered at once.
        service.hold = nullptr;
    }
    gate.release();
    ASSERT_TRUE(polled(2));
    // Leaves time for a third request to appear. Checking right after the second would pass even
    // if each call had queued its own poll.
    wait_for([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(service.poll_requests().size(), 2u);
}

TEST_F(DeviceTest, SavedCodesAndDeviceRecordChangesAreReportedOnce) {
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    auto device = started(api);
    QSignalSpy contacts(device.get(), &Device::contacts_changed);
    QSignalSpy changed(device.get(), &Device::changed);
    QSignalSpy seen(device.get(), &Device::sessions_seen);
    const QJsonArray saved{QJsonObject{{"id", 1}, {"code", "111222333"}, {"online", true}}};
    const QJsonObject device_record{{"name", "PC"}};
    // Traced over four polls: the contacts appear, stay the same, go missing and stay missing,
    // which makes two reports, the list and then an empty one. The device record equals the
    // registered one three times and differs once.
    service.polls = {
        QJsonObject{{"device", device_record},
                    {"contacts", saved},
                    {"sessions", QJsonArray{QJsonObject{{"id", "12"}}, QJsonObject{{"id", 5}}}}},
        QJsonObject{{"device", device_record}, {"contacts", saved}},
        QJsonObject{{"device", device_record}},
        QJsonObject{{"device", QJsonObject{{"name", "Офис"}}}}};
    for (int n = 1; n <= 4; ++n) {
        device->poll();
        ASSERT_TRUE(wait_for([&] { return seen.count() == n; }));
    }
    ASSERT_EQ(contacts.count(), 2);
    EXPECT_EQ(contacts[0][0].value<QJsonArray>(), saved);
    EXPECT_TRUE(contacts[1][0].value<QJsonArray>().isEmpty());
    // Session ids come as text or as numbers, and both end up as integers: "12" becomes 12.
    EXPECT_EQ(seen[0][0].value<QList<qint64>>(), (QList<qint64>{12, 5}));
    // An answer without sessions still reports an empty list, so a listener learns that none are
    // left.
    EXPECT_TRUE(seen[1][0].value<QList<qint64>>().isEmpty());
    EXPECT_EQ(changed.count(), 1) << "only the renamed record differs from what was known";
    EXPECT_EQ(device->name(), QStringLiteral("Офис"));
}

TEST_F(DeviceTest, UnknownDeviceRegistersAnewAndAnUnreachableServiceIsOffline) {
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    auto device = started(api);
    ASSERT_EQ(device->code(), QStringLiteral("100000001"));
    QSignalSpy changed(device.get(), &Device::changed);

    {
        std::lock_guard lock(service.mutex);
        service.down = true;
    }
    device->poll();
    ASSERT_TRUE(wait_for([&] { return device->offline(); }));
    // Going offline is one change and coming back is another, so the count rises by one at each
    // turn.
    EXPECT_EQ(changed.count(), 1);
    {
        std::lock_guard lock(service.mutex);
        service.down = false;
    }
    device->poll();
    ASSERT_TRUE(wait_for([&] { return !device->offline(); }));
    EXPECT_EQ(changed.count(), 2);

    // Created after the first ready, so a count of 1 means a second registration.
    QSignalSpy ready(device.get(), &Device::ready);
    {
        std::lock_guard lock(service.mutex);
        // Only polls are refused. Registration still works, and since it is not followed by a poll
        // at once, the device does not run into the 401 again during the test.
        service.poll_status = 401;
    }
    device->poll();
    ASSERT_TRUE(wait_for([&] { return ready.count() == 1; }));
    EXPECT_EQ(device->code(), QStringLiteral("100000002"));
    EXPECT_EQ(appenv::settings()->value("device_code").toString(), QStringLiteral("100000002"));
    EXPECT_EQ(api.device_token(), QStringLiteral("tok-100000002"));
    // The test caused two identities, so the tokens of both codes are removed from the store.
    vault::remove(QStringLiteral("quorl_vurn@") + api.base_url(), "100000001");
    vault::remove(QStringLiteral("quorl_vurn@") + api.base_url(), "100000002");
}

TEST_F(DeviceTest, RegistrationFailuresAreReportedAndRetried) {
    {
        std::lock_guard lock(service.mutex);
        service.register_failures = 2;
    }
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    Device device(api, nullptr, quiet_timing());
    QSignalSpy errors(&device, &Device::error);
    QSignalSpy ready(&device, &Device::ready);
    device.start();
    ASSERT_TRUE(wait_for([&] { return ready.count() == 1; }));
    // One error is reported for each refused attempt, and the third attempt succeeds without a new
    // start().
    ASSERT_EQ(errors.count(), 2);
    // The HTML body holds no message, so the fallback for public calls appears instead of the text
    // with the status number that a poll would give.
    EXPECT_EQ(errors[0][0].toString(), QStringLiteral("Заявката не успя.")) << "a public call";
    vault::remove(QStringLiteral("quorl_vurn@") + api.base_url(), device.code());
}

TEST_F(DeviceTest, QuickSupportGetsANewCodeEachStartAndStoresNothing) {
    // Switches to the support mode before a device exists. SetUp has already run with the normal
    // mode, and this call replaces it.
    appenv::init({QStringLiteral("--support")});
    QStringList codes;
    for (int i = 0; i < 2; ++i) {
        Api api(service.http.base_url());
        const testing_support::BackgroundCallsDone calls_done; // before the client goes
        auto device = started(api);
        codes << device->code();
        EXPECT_EQ(
            vault::get(QStringLiteral("quorl_vurn_support@") + api.base_url(), device->code()),
            QString());
    }
    // Nothing was stored by the first round, so the second has to register again and receives the
    // next code.
    EXPECT_NE(codes[0], codes[1]);
    EXPECT_FALSE(appenv::settings()->contains("device_code"));
    EXPECT_FALSE(QFile::exists(QDir(appenv::data_dir()).filePath("vault.json")));
    EXPECT_EQ(body_of(service.http.requests()[0]).value("kind").toString(),
              QStringLiteral("support"));
    // The mode belongs to the whole process, so it is put back for the tests that follow.
    appenv::init({});
}

TEST_F(DeviceTest, IntervalFollowsHurryAndThePushChannel) {
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    // Four different values, so the interval read back tells which rule chose it.
    DeviceTiming timing = quiet_timing();
    timing.poll_idle_ms = 20000;
    timing.poll_no_rt_ms = 6000;
    timing.poll_push_down_ms = 10000;
    timing.poll_busy_ms = 1500;
    Device device(api, nullptr, timing);
    QSignalSpy ready(&device, &Device::ready);
    device.start();
    ASSERT_TRUE(wait_for([&] { return ready.count() == 1; }));

    // Switches to the busy interval and polls at once, without waiting for the timer.
    device.hurry(90);
    EXPECT_EQ(device.poll_interval_ms(), 1500);
    ASSERT_TRUE(polled(1));
    wait_for([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(device.poll_interval_ms(), 1500) << "still hurried";

    // Ends the hurry and polls once more. The interval is checked in a wait because it changes
    // only when that answer has been handled.
    device.hurry(0);
    ASSERT_TRUE(polled(2));
    ASSERT_TRUE(wait_for([&] { return device.poll_interval_ms() == 10000; }))
        << "push offered but not connected";

    // The channel's state applies at once, even during a hurry; connecting polls at once.
    device.hurry(90);
    ASSERT_TRUE(polled(3));
    device.on_push_state(true);
    // A connected channel announces news by itself, so the slowest interval is enough, although
    // the 90 seconds of hurry are not over.
    EXPECT_EQ(device.poll_interval_ms(), 20000);
    ASSERT_TRUE(polled(4));
    device.on_push_state(false);
    // Losing the channel gives 6000, not the 10000 seen before it had ever connected, so the two
    // states must be kept apart.
    EXPECT_EQ(device.poll_interval_ms(), 6000);

    device.on_push_event(QStringLiteral("vurn.signal"));
    EXPECT_EQ(device.poll_interval_ms(), 1500);
    // The event keeps the device busy for about 30 seconds. Whole seconds are compared, so one may
    // pass between the two readings, hence 29.
    EXPECT_GE(device.busy_until() - QDateTime::currentSecsSinceEpoch(), 29);
    ASSERT_TRUE(polled(5));
    vault::remove(QStringLiteral("quorl_vurn@") + api.base_url(), device.code());
}

// A secret store whose lookups each wait until the test lets one through, then answer in turn
// from a script (the last answer repeats); an absent answer is a locked store. Writes are dropped.
class ScriptedStore : public vault::SystemStore {
public:
    // The script needs at least one entry, because a lookup takes the front without checking.
    explicit ScriptedStore(std::vector<std::optional<QString>> script) : m_script(script) {}
    // One permit lets one lookup through. The wait blocks the calling thread, which is bearable
    // only because the device does not ask from the GUI thread.
    QSemaphore gate;
    // Raised before the wait at the gate, so a count of 3 means that the third lookup has begun,
    // not that it was answered.
    std::atomic<int> lookups{0};

    QString lookup(const QString&, const QString&) override {
        ++lookups;
        // A test that never lets it through fails instead of hanging.
        if (!gate.tryAcquire(1, 20000))
            throw vault::StoreLocked("the test held the store");
        std::lock_guard lock(m_mutex);
        const std::optional<QString> answer = m_script.front();
        // The last entry is never removed, so any further lookup gets the same answer.
        if (m_script.size() > 1)
            m_script.erase(m_script.begin());
        if (!answer)
            throw vault::StoreLocked("the secret store is locked");
        return *answer;
    }
    void store(const QString&, const QString&, const QString&) override {}
    void clear(const QString&, const QString&) override {}

private:
    std::mutex m_mutex;
    std::vector<std::optional<QString>> m_script;
};

// A device whose stored code is 555666777, asking the secret store every 20 ms, and what a test
// watches of it: its signals, the log, and a timer on the GUI thread counting its ticks. Started
// at once.
struct WatchedDevice {
    // The code must be in the settings before start(), or the device would register instead of
    // asking the store. The spies and the log capture are members, so they exist before this body
    // runs and miss nothing.
    explicit WatchedDevice(Api& api) : device(api, nullptr, timing()) {
        QObject::connect(&tick, &QTimer::timeout, [this] { ++ticks; });
        tick.start(5);
        appenv::settings()->setValue(QStringLiteral("device_code"), QStringLiteral("555666777"));
        device.start();
    }
    static DeviceTiming timing() {
        DeviceTiming t = quiet_timing();
        t.store_retry_ms = 20;
        return t;
    }

    // Declared before the spies, which connect to it in their initializers. It also outlives them
    // when the members are destroyed in reverse order.
    Device device;
    QSignalSpy ready{&device, &Device::ready};
    QSignalSpy changed{&device, &Device::changed};
    LogCapture log;
    int ticks = 0;
    QTimer tick;
};

struct UnlockCase {
    const char* name;
    const char* token; // what the store holds once it answers: empty for none
    // True when the device has to give up the stored code and ask for a new one, which is right
    // only after the store has answered that it holds no token.
    bool registers;
};

class StoreWait : public DeviceTest, public testing::WithParamInterface<UnlockCase> {
protected:
    // The store set by the test is process-wide, so without this the next test would go on asking
    // the scripted one.
    void TearDown() override { vault::use_store(nullptr); }
};

// The device token is read off the GUI thread; while the store cannot answer, the stored code is
// kept and nothing reaches the service; once it answers, the device goes on with what it says.
TEST_P(StoreWait, TheStoredCodeWaitsForAStoreThatCannotAnswer) {
    const UnlockCase& c = GetParam();
    // Two locked answers and then the token: the first starts the wait, the second is a retry that
    // changes nothing, and the third ends it.
    auto owned = std::make_unique<ScriptedStore>(std::vector<std::optional<QString>>{
        std::nullopt, std::nullopt, QString::fromLatin1(c.token)});
    // Ownership moves to the vault on the next line. The reference stays valid until TearDown
    // replaces the store.
    ScriptedStore& store = *owned;
    vault::use_store(std::move(owned));
    Api api(service.http.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    WatchedDevice w(api);
    Device& device = w.device;

    // The first lookup is held, and the GUI thread goes on meanwhile.
    ASSERT_TRUE(wait_for([&] { return store.lookups == 1 && w.ticks >= 5; }));
    EXPECT_FALSE(device.waiting_for_store()) << "nothing is known yet";
    // With two permits, lookups 1 and 2 are answered as locked and lookup 3 stops at the gate. The
    // device is then held in its waiting state while the checks below run.
    store.gate.release(2); // locked twice: one wait, one retry
    ASSERT_TRUE(wait_for([&] { return store.lookups == 3; }));
    EXPECT_TRUE(device.waiting_for_store());
    // The beginning of the wait is reported once. The second locked answer adds no signal and no
    // further log line.
    EXPECT_EQ(w.changed.count(), 1);
    EXPECT_EQ(w.ready.count(), 0);
    EXPECT_EQ(device.code(), QStringLiteral("555666777"));
    EXPECT_TRUE(service.http.requests().empty()) << "no registration and no poll while it waits";
    EXPECT_EQ(w.log.count(QStringLiteral("Чака системния ключодържател")), 1);

    // More permits than the test needs, so no later lookup can block.
    store.gate.release(100); // the store answers from now on
    ASSERT_TRUE(wait_for([&] { return w.ready.count() == 1; }));
    EXPECT_FALSE(device.waiting_for_store());
    if (c.registers) {
        EXPECT_EQ(device.code(), QStringLiteral("100000001")) << "the store holds no token";
        EXPECT_EQ(service.http.count("POST", "/api/vurn/register"), 1);
    } else {
        EXPECT_EQ(device.code(), QStringLiteral("555666777"));
        ASSERT_TRUE(polled(1));
        EXPECT_EQ(service.poll_requests()[0].headers.value("authorization"), "Bearer tok-kept");
        EXPECT_EQ(service.http.count("POST", "/api/vurn/register"), 0);
        // The third lookup got the token, and the store is not asked again after that.
        EXPECT_EQ(store.lookups, 3) << "no asking once it answered";
        EXPECT_EQ(w.changed.count(), 2) << "the wait's end";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreWait,
                         testing::Values(UnlockCase{"token_kept", "tok-kept", false},
                                         UnlockCase{"no_token", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A computer that started before its keyring was unlocked: gnome-keyring loaded the login keyring
// locked, and no prompt would be answered. The device keeps its code, says that it waits, and
// polls with its token once the keyring is unlocked.
TEST_F(DeviceTest, ALockedKeyringKeepsTheCodeAndPollingStartsOnceItIsUnlocked) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    // Takes the prompter's name on the private bus and counts the calls, so a password request
    // would be noticed without a window appearing.
    SilentService prompter(bus, "org.gnome.keyring.SystemPrompter");
    TestKeyring keyring(bus);
    Api api(service.http.base_url());
    const QString token_service = QStringLiteral("quorl_vurn@") + api.base_url();
    // The token can only be written while the keyring is open. It is therefore started unlocked
    // and seeded, then stopped and started again locked, as after a login that did not open it.
    ASSERT_TRUE(keyring.start(true));
    ASSERT_TRUE(keyring.seed(token_service, "555666777", QStringLiteral("tok-kept")));
    keyring.stop();
    ASSERT_TRUE(keyring.start(false));
    ASSERT_EQ(keyring.locked(), true);

    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    WatchedDevice w(api);
    Device& device = w.device;
    ASSERT_TRUE(wait_for([&] { return device.waiting_for_store(); }));
    const int ticked = w.ticks;
    // At one attempt every 20 ms this covers several retries. The single changed signal and the
    // single log lines below show that they stay quiet.
    wait_for([] { return false; }, std::chrono::milliseconds(200)); // several attempts
    EXPECT_GT(w.ticks, ticked) << "the GUI thread goes on while the device waits";
    EXPECT_TRUE(device.waiting_for_store());
    EXPECT_EQ(w.changed.count(), 1);
    EXPECT_EQ(w.ready.count(), 0);
    EXPECT_EQ(device.code(), QStringLiteral("555666777"));
    EXPECT_EQ(appenv::settings()->value("device_code").toString(), QStringLiteral("555666777"));
    EXPECT_TRUE(service.http.requests().empty()) << "no registration and no poll while locked";
    EXPECT_EQ(w.log.count(QStringLiteral("WARNING device: Чака системния ключодържател")), 1);
    EXPECT_EQ(w.log.count(QStringLiteral("WARNING vault: ")), 1);
    EXPECT_EQ(prompter.calls(), 0) << "something asked for the keyring's password";

    // Nothing tells the device about this: its next retry finds the token, and ready follows
    // without a restart.
    ASSERT_TRUE(keyring.unlock());
    ASSERT_TRUE(wait_for([&] { return w.ready.count() == 1; }));
    EXPECT_FALSE(device.waiting_for_store());
    EXPECT_EQ(w.changed.count(), 2);
    ASSERT_TRUE(polled(1));
    EXPECT_EQ(service.poll_requests()[0].headers.value("authorization"), "Bearer tok-kept");
    EXPECT_EQ(service.http.count("POST", "/api/vurn/register"), 0);
    // The token itself must never show up in the log, not even while the store is being waited
    // for.
    EXPECT_EQ(w.log.count(QStringLiteral("tok-kept")), 0);
}

TEST(MachineId, SixGroupsOfFourFromTheProductAndRawId) {
    const QString raw = QStringLiteral("0123456789abcdef0123456789abcdef");
    // A fixed input pins the result. The id has to stay the same from one release to the next, or
    // a computer would present itself as a different machine.
    EXPECT_EQ(Device::machine_id("quorl_vurn", raw),
              QStringLiteral("F925-1265-D120-7084-719E-1CBA"));
    // The same computer gives an unrelated id for the other product name, so the two cannot be
    // matched by a shared part.
    EXPECT_EQ(Device::machine_id("quorl_vurn_support", raw),
              QStringLiteral("A868-9D06-EC15-17B2-0D66-5290"));
    // The real id differs on each computer, so only its form is checked: five groups with a hyphen
    // and a sixth without.
    const QString here = Device::machine_id("quorl_vurn", Device::raw_machine_id());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9A-F]{4}-){5}[0-9A-F]{4}$"))
                    .match(here)
                    .hasMatch());
}

TEST(RegistrationName, HostNameOrComputer) {
    // This test has no fixture, so it sets up the environment and the language itself.
    appenv::init({});
    QTemporaryDir tmp;
    ScopedEnv config("XDG_CONFIG_HOME", tmp.path().toUtf8());
    appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
    // A computer without a host name is registered under a translated word, so the name sent to
    // the service is not empty.
    EXPECT_EQ(Device::registration_name(QString()), QStringLiteral("Компютър"));
    EXPECT_EQ(Device::registration_name(QStringLiteral("office-pc")), QStringLiteral("office-pc"));
}

} // namespace

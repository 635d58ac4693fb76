// The service client against the real rendezvous service on loopback.

#include "app/appenv.h"
#include "app/vault.h"
#include "service/account.h"
#include "service/api.h"
#include "service/device.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testing_support::Rendezvous;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

// Each test gets its own service process and an empty configuration folder. The members are built
// before SetUp() runs, so appenv::init() already sees the temporary XDG_CONFIG_HOME.
class Live : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, though TearDown() still runs.
        ASSERT_TRUE(service.running()) << service.log().toStdString();
        appenv::init({});
        appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
    }
    void TearDown() override {
        // Runs even after an assertion has ended the test early, so a test should set stored_code
        // as soon as it knows the code. An empty value means there is no entry to remove.
        if (!stored_code.isEmpty())
            vault::remove(QStringLiteral("quorl_vurn@") + service.base_url(), stored_code);
        // The predicate is never true, so this is a plain pause of 100 ms.
        wait_for([] { return false; }, std::chrono::milliseconds(100));
    }

    // The other computer: registered and driven through its own client.
    std::unique_ptr<Api> other(QString* code) {
        // The calls are made directly, not through a Device, so nothing polls for this computer
        // after the single poll below.
        auto api = std::make_unique<Api>(service.base_url());
        *code = api->register_device(QStringLiteral("Лаптоп"), QStringLiteral("M-OTHER"))
                    .value(QStringLiteral("code"))
                    .toString();
        api->poll(std::nullopt, 0); // online
        return api;
    }

    // Order matters: config takes its value from tmp.path(), so tmp has to be declared first, and
    // it is destroyed only after config.
    Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
    QString stored_code;
};

DeviceTiming quick_timing(bool push) {
    DeviceTiming t;
    t.push = push;
    // With all four intervals equal, the next poll is due within 200 ms whichever state the device
    // is in, and a pause of 600 ms spans about three polls.
    t.poll_idle_ms = t.poll_no_rt_ms = t.poll_push_down_ms = t.poll_busy_ms = 200;
    return t;
}

// The inner block ends the first device completely. The second one shares only the settings and
// the vault with it, so an unchanged code must have come from there.
TEST_F(Live, RegistrationIsStoredAndARestartPollsWithoutRegisteringAgain) {
    QString code;
    {
        Api api(service.base_url());
        // Locals go in reverse order: device, then calls_done, then api. Moving this line would
        // change what is still alive while it waits.
        const testing_support::BackgroundCallsDone calls_done; // before the client goes
        Device device(api, nullptr, quick_timing(false));
        // Attached before start() so that no early signal is missed.
        QSignalSpy ready(&device, &Device::ready);
        device.start();
        ASSERT_TRUE(wait_for([&] { return ready.count() == 1; }));
        code = stored_code = device.code();
        EXPECT_EQ(code.size(), 9);
        EXPECT_EQ(appenv::settings()->value("device_code").toString(), code);
        // The code itself is in the settings, and the secret that belongs to it is in the vault
        // under that code.
        EXPECT_FALSE(
            vault::get(QStringLiteral("quorl_vurn@") + service.base_url(), code).isEmpty());
        wait_for([] { return false; }, std::chrono::milliseconds(300));
    }
    Api api(service.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    Device device(api, nullptr, quick_timing(false));
    QSignalSpy seen(&device, &Device::sessions_seen);
    device.start();
    // One poll could be a lucky start; a second shows that the stored token keeps being accepted.
    ASSERT_TRUE(wait_for([&] { return seen.count() >= 2; })) << "polls with the stored token";
    EXPECT_EQ(device.code(), code);
    EXPECT_FALSE(device.offline());
    // Counts the code in the service's own listing, where a repeated registration under it would
    // show twice.
    EXPECT_EQ(service.admin({QStringLiteral("device"), QStringLiteral("list")}).count(code), 1);
}

// A dial from another computer reaches this one as a session; its signals arrive once, in order.
TEST_F(Live, DialAndSignalsReachTheDialledDeviceOnceInOrder) {
    Api api(service.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    Device device(api, nullptr, quick_timing(false));
    QSignalSpy seen(&device, &Device::sessions_seen);
    device.start();
    ASSERT_TRUE(wait_for([&] { return seen.count() >= 1; })) << "online: it has polled";
    stored_code = device.code();
    QString other_code;
    std::unique_ptr<Api> viewer = other(&other_code);

    QList<QJsonObject> sessions;
    QStringList types;
    // Connected after the first poll but before the dial, so both lists hold only what the dial
    // causes.
    QObject::connect(&device, &Device::session_update,
                     [&](const QJsonObject& s) { sessions << s; });
    QObject::connect(&device, &Device::signal,
                     [&](const QJsonObject& s) { types << s.value("type").toString(); });

    const qint64 id = viewer->dial(device.code()).value("id").toInteger();
    // A missing "id" reads as 0, so this also catches a reply without one.
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_for([&] { return !sessions.isEmpty(); }));
    EXPECT_EQ(sessions.last().value("role").toString(), QStringLiteral("host"));
    EXPECT_EQ(sessions.last().value("peer").toObject().value("code").toString(), other_code);

    // What goes out through api is this device's own. Neither this "accept" nor the "answer" below
    // may come back to it, which is why the expected list has only the viewer's three signals.
    api.signal(id, QStringLiteral("accept"));
    viewer->signal(id, QStringLiteral("offer"),
                   QJsonObject{{"type", "offer"}, {"sdp", "v=0 offer"}});
    ASSERT_TRUE(wait_for([&] { return types.size() == 1; }));
    api.signal(id, QStringLiteral("answer"),
               QJsonObject{{"type", "answer"}, {"sdp", "v=0 answer"}});
    viewer->signal(id, QStringLiteral("connected"));
    viewer->signal(id, QStringLiteral("bye"), QJsonObject{{"reason", "closed_by_viewer"}});
    // At least three, not exactly three: a duplicate then fails in the comparison below, with the
    // list shown, and not as a timeout here.
    ASSERT_TRUE(wait_for([&] { return types.size() >= 3; }));
    wait_for([] { return false; }, std::chrono::milliseconds(600)); // several more polls
    EXPECT_EQ(types, (QStringList{"offer", "connected", "bye"}));
}

// With the push channel up the device polls only every 20 s; a dial must still reach it at once.
TEST_F(Live, PushBringsTheNextPollWellBeforeTheIdleInterval) {
    Api api(service.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    Device device(api, nullptr, DeviceTiming{});           // the real intervals
    QSignalSpy ready(&device, &Device::ready);
    QSignalSpy seen(&device, &Device::sessions_seen);
    device.start();
    ASSERT_TRUE(wait_for([&] { return ready.count() == 1; }));
    stored_code = device.code();
    // The interval is the visible sign of the push channel: the device goes to POLL_IDLE_MS once
    // it is up.
    ASSERT_TRUE(wait_for([&] { return device.poll_interval_ms() == POLL_IDLE_MS; },
                         std::chrono::seconds(20)))
        << "the push channel connects";
    // Only a device that has polled is online for a dial; on a slow build its first poll may
    // still be under way here.
    ASSERT_TRUE(wait_for([&] { return seen.count() >= 1; })) << "online: it has polled";
    QString other_code;
    std::unique_ptr<Api> viewer = other(&other_code);
    // Created only now, so earlier updates do not count as the dial's session.
    QSignalSpy sessions(&device, &Device::session_update);
    // Without the pause, a poll started by the connection itself could pick up the dial and make
    // push look quick.
    wait_for([] { return false; }, std::chrono::milliseconds(300)); // the connect poll is done

    QElapsedTimer clock;
    clock.start();
    viewer->dial(device.code());
    // The wait is longer than the limit checked below, so a slow delivery is reported with its
    // time. Both stay under 20 s, so an ordinary idle poll started near the dial cannot satisfy
    // them.
    ASSERT_TRUE(wait_for([&] { return sessions.count() >= 1; }, std::chrono::seconds(15)));
    const qint64 waited = clock.elapsed();
    std::printf("dial to session on the dialled device: %lld ms\n", static_cast<long long>(waited));
    EXPECT_LT(waited, 5000) << "well under the 20 s idle interval";
    EXPECT_EQ(device.poll_interval_ms(), POLL_BUSY_MS) << "hurried by the pushed event";
}

TEST_F(Live, SignInClaimSavedCodesAndSignOut) {
    // The second argument is the password, ended by a newline as if typed.
    service.admin({QStringLiteral("user"), QStringLiteral("add"), QStringLiteral("ana@example.org"),
                   QStringLiteral("--name"), QStringLiteral("Ана")},
                  "correct horse battery\n");
    Api api(service.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    Device device(api, nullptr, quick_timing(false));
    Account account(api, device);
    QSignalSpy ready(&device, &Device::ready);
    device.start();
    ASSERT_TRUE(wait_for([&] { return ready.count() == 1; }));
    stored_code = device.code();
    QString other_code;
    std::unique_ptr<Api> other_api = other(&other_code);

    const LoginResult login = api.login("ana@example.org", "correct horse battery");
    ASSERT_FALSE(login.needs_2fa());
    ASSERT_FALSE(login.token.isEmpty());
    // The login token is used once, to link this machine to the user; the refresh token it yields
    // is what the account keeps working with.
    const QString refresh = api.register_user_device(login.token, "PC", device.machine());
    ASSERT_FALSE(refresh.isEmpty());
    account.signed_in(QStringLiteral("ana@example.org"), refresh);
    ASSERT_TRUE(wait_for([&] { return device.user().has_value(); })) << "claimed";
    EXPECT_EQ(account.name(), QStringLiteral("Ана"));

    QStringList errors;
    // Failures arrive through the callback, so they are collected for the message below and must
    // still be none at the end.
    account.add_contact(other_code, QStringLiteral("Лаптопът"),
                        [&](const ApiError& e) { errors << e.text(); });
    ASSERT_TRUE(wait_for([&] { return account.contacts().size() == 1; }))
        << errors.join(' ').toStdString();
    const QJsonObject saved = account.contacts()[0].toObject();
    EXPECT_EQ(saved.value("code").toString(), other_code);
    EXPECT_EQ(saved.value("alias").toString(), QStringLiteral("Лаптопът"));
    // True because other() polled a moment ago.
    EXPECT_TRUE(saved.value("online").toBool());

    QSignalSpy polled(&device, &Device::contacts_changed);
    account.rename_contact(saved.value("id").toInteger(), QStringLiteral("Вкъщи"));
    ASSERT_TRUE(wait_for([&] {
        // The list may be empty while it is being refreshed, so it is checked before the first
        // element is read.
        return !account.contacts().isEmpty() &&
               account.contacts()[0].toObject().value("alias") == QStringLiteral("Вкъщи");
    }));

    account.logout();
    // The local state is gone as soon as logout() returns, while the device's link to the user
    // takes a while to end and is waited for.
    EXPECT_FALSE(account.logged_in());
    EXPECT_TRUE(account.contacts().isEmpty());
    ASSERT_TRUE(wait_for([&] { return !device.user().has_value(); })) << "unlinked";
    const QString service_name = QStringLiteral("quorl_vurn-user@") + service.base_url();
    EXPECT_EQ(vault::get(service_name, "ana@example.org"), QString());
    EXPECT_TRUE(errors.isEmpty());
}

} // namespace

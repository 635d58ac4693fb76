/*
 * Drives an Account, a Device and an Api against a scripted HTTP responder, and checks how a
 * sign-in starts, resumes and ends. The fixture's flags and counters link both sides: a test sets
 * them to make the responder fail, refuse or hold an answer, and reads them to see what was asked.
 * Settings keep the email and the vault keeps the refresh token, so a test that resumes a sign-in
 * fills both before `start()`. Answers come asynchronously, so tests wait for signals or counters,
 * and often check that nothing more happened after a pause or once the workers are idle.
 */
#include "service/account.h"

#include "app/appenv.h"
#include "app/vault.h"
#include "app/workers.h"
#include "service/api.h"
#include "service/device.h"

#include "support/http_responder.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpResponder;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Both the contacts answer and the poll answer use this list, so tests can compare what the
// account holds with it.
const QJsonArray SAVED{QJsonObject{{"id", 4}, {"code", "111222333"}, {"alias", "Офис"}}};

// A scripted account service. Renewals rotate the refresh token; contacts may refuse the sign-in.
class AccountTest : public testing::Test {
protected:
    // Runs after the members are built, so XDG_CONFIG_HOME already points into the temporary
    // folder when `appenv::init` is called.
    void SetUp() override {
        appenv::init({});
        appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
        // The vault entry is named after the responder's address; tests store and read the refresh
        // token under this name with the email as its key.
        token_service = QStringLiteral("quorl_vurn-user@") + service.base_url();
        api.set_device_token(QStringLiteral("device-tok"));
    }
    void TearDown() override {
        // A store put in by a test is dropped first, so the removal below no longer goes to it.
        vault::use_store(nullptr);
        vault::remove(token_service, QStringLiteral("ana@example.org"));
        // Jobs in flight finish before the client and device they use go.
        wait_for([] { return workers::in_flight() == 0; });
    }

    // These are atomic because the test changes and reads them while the responder may be in the
    // middle of an answer. They stand before `service` so that they outlive the handler that uses
    // them.
    std::atomic<bool> down{false};
    std::atomic<bool> refuse{false};
    std::atomic<int> renewals{0};
    std::atomic<bool> poll_contacts{false};
    std::atomic<bool> hold_contacts{false}; // the saved codes' answer waits while set
    std::atomic<int> contacts_asked{0};
    HttpResponder service{[this](const HttpRequest& r) {
        // Checked before the paths, so it affects token renewals as well as the other calls.
        if (down)
            return HttpReply{200, "", "", true};
        if (r.path == "/api/dovix/devices/token") {
            // The number shows which renewal a token came from: the first gives "a1" and "r2", the
            // second "a2" and "r3". Tests begin with "r1", so finding "r2" in the vault proves
            // that a rotated token was saved.
            const int n = ++renewals;
            return HttpReply{200, json({{"access_token", QStringLiteral("a%1").arg(n)},
                                        {"expires_at", QDateTime::currentSecsSinceEpoch() + 3600},
                                        {"refresh_token", QStringLiteral("r%1").arg(n + 1)},
                                        {"user", QJsonObject{{"name", "Ана"}}}})};
        }
        if (r.path == "/api/vurn/contacts") {
            // Counted before the hold, so a test can tell that the request has arrived while its
            // answer is still kept back.
            ++contacts_asked;
            // At most 1000 waits of 5 ms, about five seconds, so a test that fails before lifting
            // the hold does not block the responder forever.
            for (int i = 0; hold_contacts && i < 1000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // `refuse` is read only after the hold ends, so its value at that moment decides the
            // answer. The request method is not looked at: fetching and adding contacts are
            // answered alike.
            return refuse ? HttpReply{401, R"({"message":"Сесията изтече"})"}
                          : HttpReply{200, json({{"contacts", SAVED}})};
        }
        if (r.path == "/api/vurn/devices/claim")
            return HttpReply{200, R"({"device":{"name":"PC","user":{"name":"Ана"}}})"};
        if (r.path == "/api/vurn/unlink")
            return HttpReply{200, R"({"device":{"name":"PC","user":null}})"};
        // Without `poll_contacts` the answer has no "contacts" key at all, which is different from
        // sending an empty list.
        if (r.path == "/api/vurn/poll")
            return poll_contacts ? HttpReply{200, json({{"device", QJsonObject{{"name", "PC"}}},
                                                        {"contacts", SAVED}})}
                                 : HttpReply{200, R"({"device":{"name":"PC"}})"};
        return HttpReply{200, "{}"};
    }};
    QTemporaryDir tmp;
    // Must follow `tmp`, whose path it uses; being destroyed in reverse order, the variable is
    // restored before the folder goes.
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
    Api api{service.base_url()};
    // Changes one field and leaves the other timings at their defaults. With push off, the tests
    // need no push socket from the responder.
    DeviceTiming timing = [] {
        DeviceTiming t;
        t.push = false;
        return t;
    }();
    Device device{api, nullptr, timing};
    QString token_service;
};

TEST_F(AccountTest, SignInLinksTheDeviceAndKeepsRotatedTokens) {
    Account account(api, device);
    QSignalSpy changed(&account, &Account::changed);
    QSignalSpy device_changed(&device, &Device::changed);
    // The client gets only a refresh token, so it has to renew before its first signed-in call,
    // the claim. That renewal is what turns "r1" into "r2".
    api.use_refresh_token(QStringLiteral("r1"));
    account.signed_in(QStringLiteral("ana@example.org"), QStringLiteral("r1"));
    // Checked without waiting: the signal must come from within `signed_in` itself, before any
    // answer could be handled.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(appenv::settings()->value("account_email").toString(),
              QStringLiteral("ana@example.org"));
    ASSERT_TRUE(wait_for([&] { return device_changed.count() == 1; }));
    EXPECT_EQ(device.user()->value("name").toString(), QStringLiteral("Ана"));
    EXPECT_EQ(account.name(), QStringLiteral("Ана"));
    ASSERT_TRUE(wait_for([&] { return service.count("POST", "/api/vurn/poll") == 1; }))
        << "the device polls at once after the claim";
    const auto claims = service.requests();
    for (const HttpRequest& r : claims) {
        if (r.path == "/api/vurn/devices/claim") {
            // The claim must name the device by the token that SetUp gave to the client.
            EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("device_token").toString(),
                      QStringLiteral("device-tok"));
        }
    }
    // The renewal during the claim handed out "r2": it is kept at once.
    EXPECT_EQ(vault::get(token_service, QStringLiteral("ana@example.org")), QStringLiteral("r2"));
}

TEST_F(AccountTest, AStoredSignInResumesAndFetchesSavedCodes) {
    appenv::settings()->setValue("account_email", "ana@example.org");
    vault::set(token_service, QStringLiteral("ana@example.org"), QStringLiteral("r1"));
    Account account(api, device);
    QSignalSpy contacts(&account, &Account::contacts_changed);
    account.start();
    // `start()` does not sign in at once, because the token is read in the background; hence the
    // wait rather than a direct check.
    ASSERT_TRUE(wait_for([&] { return account.logged_in(); })) << "once the token is read";
    ASSERT_TRUE(wait_for([&] { return contacts.count() == 1; }));
    EXPECT_EQ(account.contacts(), SAVED);
}

// A secret store that is locked until the test unlocks it, then holds the refresh token.
class LockedUntilToldStore : public vault::SystemStore {
public:
    std::atomic<bool> unlocked{false};
    std::atomic<int> lookups{0};
    QString lookup(const QString&, const QString&) override {
        // Counted before the lock is checked, so refused lookups count too.
        ++lookups;
        if (!unlocked)
            throw vault::StoreLocked("the secret store is locked");
        return QStringLiteral("r1");
    }
    // Writes and removals are ignored, so a lookup after unlocking returns "r1" even if a renewal
    // has rotated the token.
    void store(const QString&, const QString&, const QString&) override {}
    void clear(const QString&, const QString&) override {}
};

TEST_F(AccountTest, AStoredSignInWaitsForALockedStore) {
    appenv::settings()->setValue("account_email", "ana@example.org");
    auto owned = std::make_unique<LockedUntilToldStore>();
    // Taken before the move: the vault then owns the object, and this reference stays valid until
    // TearDown replaces the store.
    LockedUntilToldStore& store = *owned;
    vault::use_store(std::move(owned));
    Account account(api, device, nullptr, 20);
    QSignalSpy changed(&account, &Account::changed);
    QSignalSpy contacts(&account, &Account::contacts_changed);
    account.start();
    // Three lookups mean at least two repeats after the first refusal. Until one succeeds the
    // account must stay quiet: no signal and no request for contacts.
    ASSERT_TRUE(wait_for([&] { return store.lookups >= 3; })) << "asked again while locked";
    EXPECT_FALSE(account.logged_in());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(contacts_asked, 0);

    store.unlocked = true;
    ASSERT_TRUE(wait_for([&] { return contacts.count() == 1; }));
    EXPECT_TRUE(account.logged_in());
    EXPECT_EQ(changed.count(), 1);
    const int asked = store.lookups;
    // The predicate is never true, so this is a fixed pause of 100 ms, long enough for a leftover
    // retry to show up in the count.
    wait_for([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(store.lookups, asked) << "no asking once it answered";
}

TEST_F(AccountTest, EmailWithoutTokenStartsSignedOutWithTheEmailKept) {
    appenv::settings()->setValue("account_email", "ana@example.org");
    Account account(api, device);
    QSignalSpy changed(&account, &Account::changed);
    account.start();
    // Idle workers mean the vault lookup is over, so the checks below see its result and not
    // merely a state from before it.
    ASSERT_TRUE(wait_for([] { return workers::in_flight() == 0; }));
    EXPECT_FALSE(account.logged_in());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(account.email(), QStringLiteral("ana@example.org"));
    // With no user name known, the name falls back to the email.
    EXPECT_EQ(account.name(), QStringLiteral("ana@example.org"));
}

TEST_F(AccountTest, SignOutWhileOfflineClearsTheLocalSignInAtOnce) {
    appenv::settings()->setValue("account_email", "ana@example.org");
    vault::set(token_service, QStringLiteral("ana@example.org"), QStringLiteral("r1"));
    // A registered device whose polls bring the saved codes.
    const QString device_service = QStringLiteral("quorl_vurn@") + service.base_url();
    appenv::settings()->setValue("device_code", "555666777");
    vault::set(device_service, QStringLiteral("555666777"), QStringLiteral("device-tok"));
    poll_contacts = true;
    Account account(api, device);
    QSignalSpy contacts(&account, &Account::contacts_changed);
    QSignalSpy seen(&device, &Device::sessions_seen);
    device.start();
    account.start();
    // Saved codes can come from the account's own fetch and from the device's poll, so the number
    // of signals is not fixed. The pause lets late ones arrive before `before` is taken as the
    // baseline.
    ASSERT_TRUE(wait_for([&] { return seen.count() == 1 && contacts.count() >= 1; }));
    wait_for([] { return false; }, std::chrono::milliseconds(100));
    const int before = static_cast<int>(contacts.count());

    down = true;
    QSignalSpy changed(&account, &Account::changed);
    // The responder is already failing, and the checks that follow do not wait: the local sign-out
    // must not depend on an answer from the service.
    account.logout();
    EXPECT_FALSE(account.logged_in());
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(contacts.count(), before + 1);
    EXPECT_TRUE(contacts.last()[0].value<QJsonArray>().isEmpty());
    EXPECT_EQ(vault::get(token_service, QStringLiteral("ana@example.org")), QString());
    EXPECT_EQ(account.email(), QStringLiteral("ana@example.org")) << "kept for the next sign-in";
    // The service stays down during this pause so that the background calls fail now, and do not
    // reach it once `down` is cleared.
    wait_for([] { return false; }, std::chrono::milliseconds(200)); // revocation and unlink fail

    // The device's next poll without saved codes tells nothing more: the list is already empty.
    down = false;
    poll_contacts = false;
    device.poll();
    // The second `sessions_seen` shows that this poll was handled, so an unchanged count of
    // contact signals means it was left out on purpose, not that it is still to come.
    ASSERT_TRUE(wait_for([&] { return seen.count() == 2; }));
    EXPECT_EQ(contacts.count(), before + 1);
    // TearDown removes only the user's token, so the device's entry has to be removed here.
    vault::remove(device_service, QStringLiteral("555666777"));
}

// An answer asked for before the sign-out arrives after it: the saved codes stay gone, and a
// refusal of the ended sign-in signs nothing out again.
struct LateCase {
    const char* name;
    bool refused;
};

// Runs the same steps with both late answers: one that brings the saved codes, and one that
// refuses the sign-in with 401.
class LateAnswer : public AccountTest, public testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswer, AfterSignOutChangesNothing) {
    appenv::settings()->setValue("account_email", "ana@example.org");
    vault::set(token_service, QStringLiteral("ana@example.org"), QStringLiteral("r1"));
    hold_contacts = true;
    // Affects only the contacts answer; the token renewal before it still succeeds, so the refusal
    // is met by a request already on its way.
    refuse = GetParam().refused;
    Account account(api, device);
    QSignalSpy contacts(&account, &Account::contacts_changed);
    QSignalSpy changed(&account, &Account::changed);
    account.start();
    // The request is now held in the responder, so the sign-out below is certain to come before
    // its answer.
    ASSERT_TRUE(wait_for([&] { return contacts_asked == 1; }));
    account.logout();
    // This one signal is the sign-out's empty list, as the held answer has brought no codes yet.
    ASSERT_EQ(contacts.count(), 1);
    ASSERT_EQ(changed.count(), 2); // signed in from the store, then out

    hold_contacts = false;
    // Waits until the late answer has been taken in, or the unchanged counts below would prove
    // nothing.
    ASSERT_TRUE(wait_for([] { return workers::in_flight() == 0; }));
    EXPECT_FALSE(account.logged_in());
    EXPECT_TRUE(account.contacts().isEmpty());
    EXPECT_EQ(contacts.count(), 1);
    EXPECT_EQ(changed.count(), 2);
    // A refusal that signed out again would send a second unlink, even if it left the local state
    // as it was.
    EXPECT_EQ(service.count("POST", "/api/vurn/unlink"), 1) << "one sign-out";
}

// GoogleTest puts these names into the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LateAnswer,
                         testing::Values(LateCase{"saved_codes", false}, LateCase{"refused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, RefusedSignInSignsOutOnceAndReportsToTheCaller) {
    appenv::settings()->setValue("account_email", "ana@example.org");
    vault::set(token_service, QStringLiteral("ana@example.org"), QStringLiteral("r1"));
    Account account(api, device);
    account.start();
    QSignalSpy contacts(&account, &Account::contacts_changed);
    ASSERT_TRUE(wait_for([&] { return contacts.count() == 1; }));

    refuse = true;
    // Created after the sign-in has finished, so it counts only what the refusal causes.
    QSignalSpy changed(&account, &Account::changed);
    QStringList reported;
    // The refusal must do two things: reach this caller with the service's own message, and end
    // the sign-in, which also removes the stored token.
    account.add_contact(QStringLiteral("999888777"), QStringLiteral("Дом"),
                        [&](const ApiError& e) { reported << e.text(); });
    ASSERT_TRUE(wait_for([&] { return reported.size() == 1; }));
    EXPECT_EQ(reported[0], QStringLiteral("Сесията изтече"));
    EXPECT_EQ(changed.count(), 1) << "signed out once";
    EXPECT_FALSE(account.logged_in());
    EXPECT_EQ(vault::get(token_service, QStringLiteral("ana@example.org")), QString());
}

} // namespace

// Accounts, second factor, saved codes and quick-support invitations over real HTTP.

#include "crypto.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

using nlohmann::json;
using rvtest::Device;
using rvtest::Reply;
using rvtest::ServiceProcess;

namespace {

// Shared by the fixture, which creates the account with it, and by the sign-ins below. The log
// test also searches for it, so it has to be a text that would not turn up there by chance.
const std::string PASSWORD = "correct horse 42";

// GoogleTest builds a new fixture for each test, so every test has its own service process, a
// fresh database and one account without a second factor. Derived fixtures pass extra service
// options through the constructor.
class Accounts : public ::testing::Test {
protected:
    // The member initializer has already started the service when the body runs, so the account is
    // added to a live database. The password goes in on standard input, ended by a newline; a
    // failed command throws and fails the test before its body starts.
    explicit Accounts(std::vector<std::string> args = {}) : service(std::move(args)) {
        service.admin({"user", "add", "alice@example.org", "--name", "Alice"}, PASSWORD + "\n");
    }

    // Sends no token and checks nothing, so it serves good and bad credentials alike.
    Reply login(const std::string& email, const std::string& password) {
        return service.call("POST", "/api/auth/login", {},
                            {{"email", email}, {"password", password}, {"remember_me", false}});
    }
    // Signs in without a second factor and registers a user device: the token response.
    json sign_in(const std::string& machine_id = "M") {
        const Reply logged = login("alice@example.org", PASSWORD);
        EXPECT_EQ(logged.status, 200) << logged.body;
        return register_user_device(logged.body["data"]["access_token"], machine_id);
    }
    // Trades a sign-in token for a user device with a refresh and an access token. Tests that need
    // two sign-ins to count as the same or as different devices choose `machine_id` for that.
    json register_user_device(const std::string& login_token, const std::string& machine_id = "M") {
        const Reply reply = service.call("POST", "/api/dovix/devices", login_token,
                                         {{"name", "Desk"},
                                          {"platform", "linux"},
                                          {"machine_id", machine_id},
                                          {"app_version", "0.3.2"},
                                          {"app", "vurn"}});
        EXPECT_EQ(reply.status, 201) << reply.body;
        return reply.body;
    }
    // Polling is also what makes a device count as online, so some tests call this and ignore the
    // reply.
    Reply poll(const Device& d) {
        return service.call("POST", "/api/vurn/poll", d.token,
                            {{"app_version", "0.3.2"}, {"ack", 0}});
    }
    // The base32 secret from `user 2fa` output, and the recovery codes.
    std::pair<std::string, std::vector<std::string>> enable_2fa() {
        // The command prints the secret and the recovery codes once for this account, and both are
        // read from that text. From then on login() answers with a challenge instead of a token.
        const std::string out = service.admin({"user", "2fa", "alice@example.org"});
        std::smatch match;
        EXPECT_TRUE(std::regex_search(out, match, std::regex("secret=([A-Z2-7]+)"))) << out;
        std::vector<std::string> codes;
        // A code is ten characters on a line indented by two spaces. The pattern takes the newline
        // before a code, not the one after it, so that codes on consecutive lines all match.
        const std::regex code_line("\n  ([A-Z0-9]{10})");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), code_line);
             it != std::sregex_iterator(); ++it)
            codes.push_back((*it)[1]);
        EXPECT_EQ(codes.size(), 10u) << out;
        return {match[1], codes};
    }
    static std::string totp_now(const std::string& secret, int offset = 0) {
        std::string key;
        rv::base32_decode(secret, key);
        // The counter is the number of 30-second steps since the epoch: at time 95 it is 3, and an
        // offset of 1 gives 4. The base32 secret must first be decoded to the raw key.
        return rv::totp_code(key, static_cast<std::uint64_t>(std::time(nullptr) / 30 + offset));
    }
    // `method` is "totp", "recovery" or "email" in these tests. The call carries no token: the
    // challenge id stands for the password step already passed.
    Reply verify(const std::string& challenge, const std::string& method, const std::string& code) {
        return service.call("POST", "/api/auth/verify-2fa", {},
                            {{"challenge_id", challenge}, {"method", method}, {"code", code}});
    }
    // Signs in with the right password and returns a new challenge id. It needs enable_2fa()
    // first, since an account without a second factor gets a token straight away.
    std::string challenge() {
        const Reply logged = login("alice@example.org", PASSWORD);
        EXPECT_EQ(logged.body["data"]["requires_2fa"], true) << logged.body;
        return logged.body["data"]["challenge_id"];
    }

    ServiceProcess service;
};

TEST_F(Accounts, SignInRegistersAUserDeviceWithARefreshToken) {
    // The account was added in lower case, so this also shows that the case of the address does
    // not matter.
    const Reply logged = login("ALICE@example.org", PASSWORD);
    ASSERT_EQ(logged.status, 200) << logged.body;
    EXPECT_EQ(logged.body["data"]["requires_2fa"], false);
    const std::string login_token = logged.body["data"]["access_token"];
    ASSERT_FALSE(login_token.empty());

    const json tokens = register_user_device(login_token);
    EXPECT_FALSE(tokens["refresh_token"].get<std::string>().empty());
    EXPECT_FALSE(tokens["access_token"].get<std::string>().empty());
    // The access token must have more than ten minutes left, counted on the clock of the test,
    // which runs on the same machine as the service.
    EXPECT_GT(tokens["expires_at"].get<std::int64_t>(), std::time(nullptr) + 600);
    EXPECT_EQ(tokens["user"]["name"], "Alice");
    // The token was spent by the registration above, so the second attempt is refused as
    // unauthorised although the token was valid a moment ago.
    const Reply again = service.call("POST", "/api/dovix/devices", login_token,
                                     {{"name", "Desk"}, {"app", "vurn"}});
    EXPECT_EQ(again.status, 401) << "a sign-in token registers one device";

    // Neither the password nor any token reaches the log.
    const std::string log = service.log();
    for (const std::string& secret :
         {PASSWORD, login_token, tokens["refresh_token"].get<std::string>(),
          tokens["access_token"].get<std::string>()})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

struct BadLogin {
    const char* name;
    const char* email;
    const char* password;
};

// Joins the account fixture with a test parameter, so the cases can use login() and each of them
// runs against its own service.
class BadLogins : public Accounts, public ::testing::WithParamInterface<BadLogin> {};

// The four cases share one expectation: the same status for an unknown address as for a wrong
// password, a message to show, and no data that could hold a token or a challenge.
TEST_P(BadLogins, AreRefusedWithAMessage) {
    const Reply reply = login(GetParam().email, GetParam().password);
    EXPECT_EQ(reply.status, 422) << reply.body;
    EXPECT_EQ(reply.body["status"], false);
    EXPECT_FALSE(reply.body["message"].get<std::string>().empty());
    EXPECT_FALSE(reply.body.contains("data"));
}

// The last argument names the cases. GoogleTest accepts letters, digits and underscores there and
// needs the names to be unique, hence "wrong_password" and the like.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadLogins,
    ::testing::Values(BadLogin{"wrong_password", "alice@example.org", "nope nope"},
                      BadLogin{"unknown_email", "bob@example.org", "correct horse 42"},
                      BadLogin{"empty_password", "alice@example.org", ""},
                      BadLogin{"empty_email", "", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one refresh token through its life: the first access token works, a renewal replaces it,
// and signing out ends both the current access token and the refresh token.
TEST_F(Accounts, AccessTokensRenewAndSignOutRevokesTheRefreshToken) {
    const json tokens = sign_in();
    const std::string refresh = tokens["refresh_token"];
    const std::string first = tokens["access_token"];
    EXPECT_EQ(service.call("GET", "/api/vurn/contacts", first).status, 200);

    // Renewal is authorised by the refresh token in the body, so the bearer token stays empty.
    const Reply renewed = service.call("POST", "/api/dovix/devices/token", {},
                                       {{"refresh_token", refresh}, {"app_version", "0.3.2"}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const std::string second = renewed.body["access_token"];
    EXPECT_NE(second, first);
    EXPECT_GT(renewed.body["expires_at"].get<std::int64_t>(), std::time(nullptr));
    EXPECT_EQ(service.call("GET", "/api/vurn/contacts", second).status, 200);
    // One access token at a time: the renewal ends the first at once, well before its own expiry.
    EXPECT_EQ(service.call("GET", "/api/vurn/contacts", first).status, 401) << "replaced";

    // Signing out is done with the access token, yet the renewal below shows that the refresh
    // token behind it goes too.
    EXPECT_EQ(service.call("GET", "/api/auth/logout", second).status, 200);
    EXPECT_EQ(service.call("GET", "/api/vurn/contacts", second).status, 401);
    const Reply after = service.call("POST", "/api/dovix/devices/token", {},
                                     {{"refresh_token", refresh}, {"app_version", "0.3.2"}});
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body["status"], false);
}

TEST_F(Accounts, UserCallsRefuseOtherKindsOfToken) {
    const Device device = rvtest::register_device(service, "PC");
    const Reply logged = login("alice@example.org", PASSWORD);
    // A device's token, a sign-in token not yet exchanged, and an empty string, for which no
    // Authorization header is sent. All three have to be refused in the same way.
    for (const std::string& token :
         {device.token, logged.body["data"]["access_token"].get<std::string>(), std::string()}) {
        const Reply reply = service.call("GET", "/api/vurn/contacts", token);
        EXPECT_EQ(reply.status, 401) << reply.body;
    }
    // The body is an empty object, yet the answer is 401 and not a complaint about fields: the
    // token is judged first.
    EXPECT_EQ(service.call("POST", "/api/dovix/devices", device.token, json::object()).status, 401);

    // Only the sign-in token registers a device: an access token of an hour must not buy a
    // refresh token that never expires.
    const json tokens = sign_in();
    const Reply renewed =
        service.call("POST", "/api/dovix/devices/token", {},
                     {{"refresh_token", tokens["refresh_token"]}, {"app_version", "0.3.2"}});
    // Both ways to get an access token are tried, the one from registration and the one from
    // renewal. The renewal has already replaced the first, so the second is the one still valid
    // for user calls.
    for (const std::string& access : {tokens["access_token"].get<std::string>(),
                                      renewed.body["access_token"].get<std::string>()}) {
        const Reply reply = service.call("POST", "/api/dovix/devices", access,
                                         {{"name", "Desk"}, {"machine_id", "M"}, {"app", "vurn"}});
        EXPECT_EQ(reply.status, 401) << reply.body;
        EXPECT_FALSE(reply.body.contains("refresh_token"));
    }
}

TEST_F(Accounts, SignOutEndsEveryRefreshTokenOfThatDevice) {
    // Two sign-ins with the same machine id stand for one device that signed in twice; the third,
    // with another id, is the control that must survive.
    const json older = sign_in("DESK");
    const json newer = sign_in("DESK");
    const json laptop = sign_in("LAPTOP");
    // Returns the bare status: 200 when the refresh token still works, 401 when it was revoked. A
    // successful call also replaces that sign-in's access token.
    auto renew = [&](const json& tokens) {
        return service
            .call("POST", "/api/dovix/devices/token", {},
                  {{"refresh_token", tokens["refresh_token"]}, {"app_version", "0.3.2"}})
            .status;
    };
    // Kept from the registration and not renewed before the sign-out, so a later 401 comes from
    // the sign-out and not from a replacement.
    const std::string older_access = older["access_token"];

    ASSERT_EQ(service.call("GET", "/api/auth/logout", newer["access_token"]).status, 200);
    EXPECT_EQ(renew(newer), 401);
    EXPECT_EQ(renew(older), 401) << "an earlier sign-in of the same device";
    // The access token of the earlier sign-in ends at once too, not just its ability to renew.
    EXPECT_EQ(service.call("GET", "/api/vurn/contacts", older_access).status, 401);
    EXPECT_EQ(renew(laptop), 200) << "another device stays signed in";
}

TEST_F(Accounts, ClaimedDeviceCarriesItsContactsWithOnlineState) {
    const json tokens = sign_in();
    const std::string access = tokens["access_token"];
    const Device mine = rvtest::register_device(service, "Laptop");
    const Device office = rvtest::register_device(service, "Office PC");
    const Device asleep = rvtest::register_device(service, "Home PC");
    // Sets the one flag that should show up in the contact list of somebody else; "Home PC" is
    // left untouched so the two entries differ.
    ASSERT_EQ(service.call("PUT", "/api/vurn/device", office.token, {{"unattended", true}}).status,
              200);
    // This single poll makes "Office PC" online. "Home PC" never polls, which gives the offline
    // case further down.
    poll(office);

    // Two tokens are needed: the user's access token says which account, and the device's own
    // token in the body says which device joins it.
    const Reply claimed =
        service.call("POST", "/api/vurn/devices/claim", access, {{"device_token", mine.token}});
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    EXPECT_EQ(claimed.body["device"]["user"]["name"], "Alice");

    // A contact needs just the other device's code; neither device has to belong to the account.
    // The reply carries the whole list, so the second addition can be checked by its size.
    Reply list = service.call("POST", "/api/vurn/contacts", access,
                              {{"code", office.code}, {"alias", "Офис"}});
    ASSERT_EQ(list.status, 200) << list.body;
    list = service.call("POST", "/api/vurn/contacts", access,
                        {{"code", asleep.code}, {"alias", "Вкъщи"}});
    ASSERT_EQ(list.body["contacts"].size(), 2u);

    // The device polls with its own token, not the user's, and still gets the account's name and
    // contacts through the claim.
    const Reply polled = poll(mine);
    EXPECT_EQ(polled.body["device"]["user"]["name"], "Alice");
    const json contacts = polled.body["contacts"];
    ASSERT_EQ(contacts.size(), 2u) << polled.body;
    // The entries come in the order they were added. The alias is the user's own label, while the
    // name comes from the device's registration.
    EXPECT_EQ(contacts[0]["code"], office.code);
    EXPECT_EQ(contacts[0]["alias"], "Офис");
    EXPECT_EQ(contacts[0]["name"], "Office PC");
    EXPECT_EQ(contacts[0]["online"], true);
    EXPECT_EQ(contacts[0]["unattended"], true);
    EXPECT_EQ(contacts[1]["online"], false) << "never polled";
    EXPECT_EQ(contacts[1]["unattended"], false);
    EXPECT_FALSE(poll(office).body.contains("contacts")) << "not linked to an account";

    // The id is taken from the polled list, which shows that polls and the contact calls number
    // the contacts alike.
    const std::int64_t cid = contacts[1]["id"];
    list = service.call("PUT", "/api/vurn/contacts/" + std::to_string(cid), access,
                        {{"alias", "Дом"}});
    // A new alias leaves the contact in its place, so index 1 still finds it.
    EXPECT_EQ(list.body["contacts"][1]["alias"], "Дом");
    list = service.call("DELETE", "/api/vurn/contacts/" + std::to_string(cid), access);
    ASSERT_EQ(list.body["contacts"].size(), 1u);
    EXPECT_EQ(list.body["contacts"][0]["code"], office.code);

    // Unlinking drops the account from the device and the contacts from its polls.
    const Reply unlinked = service.call("POST", "/api/vurn/unlink", mine.token);
    // The user is present but null after unlinking, whereas the contacts are missing from the poll
    // altogether.
    EXPECT_TRUE(unlinked.body["device"]["user"].is_null());
    EXPECT_FALSE(poll(mine).body.contains("contacts"));
}

TEST_F(Accounts, ContactsOfAnotherAccountAreOutOfReach) {
    const std::string access = sign_in()["access_token"];
    // The second account is created without a name, and its device below uses the same machine id
    // "M" as the first account's. The first account's access token must go on working all the
    // same.
    service.admin({"user", "add", "bob@example.org"}, "bobs password\n");
    const Reply bob_login = login("bob@example.org", "bobs password");
    const std::string bob =
        register_user_device(bob_login.body["data"]["access_token"])["access_token"];

    // The test registers no device with this code, so a contact can be saved for a code nobody
    // here has.
    const Reply added =
        service.call("POST", "/api/vurn/contacts", access, {{"code", "123456789"}, {"alias", "A"}});
    const std::int64_t cid = added.body["contacts"][0]["id"];
    // The id exists but belongs to the other account. A 404 does not confirm that, as a 403 would.
    EXPECT_EQ(
        service.call("PUT", "/api/vurn/contacts/" + std::to_string(cid), bob, {{"alias", "x"}})
            .status,
        404);
    EXPECT_EQ(service.call("DELETE", "/api/vurn/contacts/" + std::to_string(cid), bob).status, 404);
    EXPECT_TRUE(service.call("GET", "/api/vurn/contacts", bob).body["contacts"].empty());
    // The refused change and deletion must have left no trace: the contact is still there under
    // its first alias.
    EXPECT_EQ(service.call("GET", "/api/vurn/contacts", access).body["contacts"][0]["alias"], "A");
}

struct ContactInput {
    const char* name;
    json body;
};

// As with the sign-in cases, the account fixture and the parameter are combined, here with a whole
// JSON body for each case.
class ContactErrors : public Accounts, public ::testing::WithParamInterface<ContactInput> {};

TEST_P(ContactErrors, BadInputNamesTheField) {
    const std::string access = sign_in()["access_token"];
    // Saved first so that the "duplicate" case has something to collide with; the other two cases
    // are unaffected by it.
    service.call("POST", "/api/vurn/contacts", access, {{"code", "111222333"}, {"alias", "x"}});
    const Reply reply = service.call("POST", "/api/vurn/contacts", access, GetParam().body);
    EXPECT_EQ(reply.status, 422);
    // The error sits under "code" even when the request left that field out, so a client can mark
    // the right input in each case.
    EXPECT_TRUE(reply.body["errors"]["code"].is_array()) << reply.body;
}

INSTANTIATE_TEST_SUITE_P(Cases, ContactErrors,
                         ::testing::Values(ContactInput{"short_code", {{"code", "123"}}},
                                           ContactInput{"no_code", {{"alias", "x"}}},
                                           ContactInput{"duplicate", {{"code", "111222333"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Goes through the whole path: password, challenge, a wrong code, the right one, and then a device
// registered with the token that results.
TEST_F(Accounts, SecondFactorWithAnAuthenticatorApp) {
    const auto [secret, codes] = enable_2fa();
    // The sign-in after this one opens a second challenge, and the first must stay usable for the
    // steps below.
    const std::string id = challenge();
    const Reply logged = login("alice@example.org", PASSWORD);
    EXPECT_EQ(logged.body["data"]["methods"]["totp"], true);
    EXPECT_FALSE(logged.body["data"].contains("access_token"));

    // Picks a code that cannot be the current one: "000000", or "111111" when "000000" happens to
    // be right.
    const std::string wrong = totp_now(secret) == "000000" ? "111111" : "000000";
    const Reply refused = verify(id, "totp", wrong);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["status"], false);

    const std::string code = totp_now(secret);
    // One wrong code does not end the challenge, so the same id still accepts the right one.
    const Reply ok = verify(id, "totp", code);
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string token = ok.body["data"]["access_token"];
    EXPECT_FALSE(register_user_device(token)["refresh_token"].get<std::string>().empty());

    // The challenge is spent, and the same code does not work twice.
    EXPECT_EQ(verify(id, "totp", code).status, 422);
    // A new challenge separates the two reasons for refusal: here the challenge is good, and the
    // code is turned down because it was used before.
    EXPECT_EQ(verify(challenge(), "totp", code).status, 422);
}

// Each attempt opens its own challenge, so a refusal can be put down to the code and not to a
// spent challenge.
TEST_F(Accounts, RecoveryCodesWorkOnce) {
    const auto codes = enable_2fa().second;
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(verify(challenge(), "recovery", codes[0]).status, 200);
    EXPECT_EQ(verify(challenge(), "recovery", codes[0]).status, 422);
    EXPECT_EQ(verify(challenge(), "recovery", codes[1]).status, 200);
    // An unused code with an unknown challenge id, so the challenge alone is the reason for the
    // refusal.
    EXPECT_EQ(verify("not-a-challenge", "recovery", codes[2]).status, 422);
}

// Four wrong codes still get an error on the code field; the fifth ends the challenge, after which
// even a right code is refused.
TEST_F(Accounts, FiveWrongCodesEndTheChallenge) {
    const auto [secret, codes] = enable_2fa();
    const std::string wrong_totp = totp_now(secret) == "000000" ? "111111" : "000000";
    const std::string id = challenge();
    for (int i = 1; i <= 4; ++i) {
        // Ten letters, the shape of a recovery code, so it is refused for its value and not its
        // length.
        const Reply wrong = verify(id, "recovery", "AAAAAAAAAA");
        EXPECT_EQ(wrong.status, 422);
        EXPECT_TRUE(wrong.body["errors"]["code"].is_array()) << i << ": " << wrong.body;
    }
    // Uses the other method on purpose: four recovery codes and one authenticator code make five,
    // so the count belongs to the challenge and not to a method.
    const Reply fifth = verify(id, "totp", wrong_totp);
    EXPECT_EQ(fifth.status, 422);
    EXPECT_EQ(fifth.body["status"], false);
    EXPECT_FALSE(fifth.body.contains("errors")) << "not the code's fault: sign in again";
    // A first wrong code on a fresh challenge gives the ordinary message to compare with. The
    // closed challenge must say something else, so that the user knows to start over.
    EXPECT_NE(fifth.body["message"], verify(challenge(), "recovery", "AAAAAAAAAA").body["message"]);

    const Reply right = verify(id, "recovery", codes[0]);
    EXPECT_EQ(right.status, 422) << right.body;
    EXPECT_FALSE(right.body.contains("data"));
    // The refused attempt did not use up the recovery code: it works with the next challenge.
    EXPECT_EQ(verify(challenge(), "recovery", codes[0]).status, 200) << "the code itself was good";
}

// Without the address limits, as when guesses come from many addresses.
class ManyAddresses : public Accounts {
protected:
    ManyAddresses() : Accounts({"--rate-login", "0"}) {}
};

// The per-challenge cap can be sidestepped by signing in again, so a second count runs per account
// across challenges. This test reaches it at twenty wrong codes.
TEST_F(ManyAddresses, WrongCodesOfOneAccountAreCappedAcrossChallenges) {
    const auto codes = enable_2fa().second;
    // Four challenges of four wrong codes each stay below the per-challenge cap.
    for (int c = 0; c < 4; ++c) {
        // A new challenge in each round starts the per-challenge count again: four rounds of four
        // make sixteen wrong codes without closing any of them.
        const std::string id = challenge();
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(verify(id, "recovery", "AAAAAAAAAA").status, 422);
    }
    // Four more bring the account to twenty, and this challenge too has seen just four, so it is
    // still open when the lock is tested.
    const std::string id = challenge();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(verify(id, "recovery", "AAAAAAAAAA").status, 422) << "within the cap";
    // A right code in a challenge that is still open: the 429 can come from the account's count
    // alone.
    const Reply locked = verify(id, "recovery", codes[0]);
    EXPECT_EQ(locked.status, 429) << locked.body;
    EXPECT_EQ(locked.body["status"], false);
    EXPECT_FALSE(locked.body.contains("data"));
    EXPECT_EQ(verify(challenge(), "recovery", codes[1]).status, 429) << "a new challenge too";

    // Another account is not held back.
    service.admin({"user", "add", "bob@example.org"}, "bobs password\n");
    const std::string out = service.admin({"user", "2fa", "bob@example.org"});
    // Takes the first recovery code from the output: 3 skips the newline and the two spaces, and
    // 10 is the length of a code.
    const std::string bob_code = out.substr(out.find("\n  ") + 3, 10);
    const Reply bob_login = login("bob@example.org", "bobs password");
    EXPECT_EQ(verify(bob_login.body["data"]["challenge_id"], "recovery", bob_code).status, 200);
}

// Without the flag the log may say that a code was made but must not show it.
TEST_F(Accounts, EmailCodeIsLoggedOnlyAsAnEventWithoutTheDevelopmentFlag) {
    enable_2fa();
    const std::string id = challenge();
    const Reply sent =
        service.call("POST", "/api/auth/send-2fa-email-code", {}, {{"challenge_id", id}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_FALSE(sent.body["message"].get<std::string>().empty());
    const std::string log = service.log();
    EXPECT_NE(log.find("email_code_generated"), std::string::npos);
    EXPECT_EQ(log.find("code="), std::string::npos);
}

// Starts the service with the option that writes email codes to its log, which is the one place
// where a test can read them.
class DevCodes : public Accounts {
protected:
    DevCodes() : Accounts({"--dev-codes"}) {}
};

TEST_F(DevCodes, EmailCodeSignsIn) {
    enable_2fa();
    const std::string id = challenge();
    ASSERT_EQ(
        service.call("POST", "/api/auth/send-2fa-email-code", {}, {{"challenge_id", id}}).status,
        200);
    std::smatch match;
    // Read after the request was answered, when the line with the code has to be in the log
    // already.
    const std::string log = service.log();
    ASSERT_TRUE(std::regex_search(log, match, std::regex("code=([0-9]{6})"))) << log;
    const std::string code = match[1];
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // The wrong attempt comes first, showing that it neither ends the challenge nor spends the
    // emailed code.
    EXPECT_EQ(verify(id, "email", wrong).status, 422);
    EXPECT_EQ(verify(id, "email", code).status, 200);
}

// Follows an invitation from its creation to the end: who may join with it, what each side of the
// session sees, and what is left once the customer closes.
TEST_F(Accounts, QuickSupportInvitationsAndClosing) {
    const std::string token = service.admin(
        {"invite", "create", "--staff", "Иван", "--org", "Фирма", "--message", "Здравейте"});
    // The token is the first line of the command's output; what follows the newline is dropped.
    const std::string invite = token.substr(0, token.find('\n'));
    ASSERT_EQ(invite.size(), 8u);

    // The kind "support" is what lets this device join an invitation. The other two are registered
    // without a kind.
    const Device customer = rvtest::register_device(service, "Customer", "support");
    const Device staff = rvtest::register_device(service, "Staff");
    const Device normal = rvtest::register_device(service, "Other");
    // An unknown token is not found, while a real token from the wrong kind of device is found but
    // refused: 404 against 422.
    EXPECT_EQ(
        service.call("POST", "/api/vurn/support/join", customer.token, {{"token", "ZZZZZZZZ"}})
            .status,
        404);
    EXPECT_EQ(
        service.call("POST", "/api/vurn/support/join", normal.token, {{"token", invite}}).status,
        422);
    const Reply joined =
        service.call("POST", "/api/vurn/support/join", customer.token, {{"token", invite}});
    ASSERT_EQ(joined.status, 200) << joined.body;
    // Compares the whole object, so an additional field in the invitation would fail the test as
    // well.
    EXPECT_EQ(joined.body["invite"],
              json({{"staff", "Иван"}, {"org", "Фирма"}, {"message", "Здравейте"}}));

    // The customer polls before being called, so that the service has seen it online.
    poll(customer);
    const Reply dialled =
        service.call("POST", "/api/vurn/sessions", staff.token, {{"code", customer.code}});
    ASSERT_EQ(dialled.status, 200);
    EXPECT_EQ(dialled.body["session"]["invite"]["staff"], "Иван");
    // The caller sees the invitation in the reply to its call, the customer in its next poll,
    // where it has the role of host.
    const json incoming = poll(customer).body["sessions"][0];
    EXPECT_EQ(incoming["invite"]["org"], "Фирма");
    EXPECT_EQ(incoming["role"], "host");

    // Closing has to end the running session too, not just the invitation; the next call checks
    // that from the staff device's side.
    EXPECT_EQ(
        service.call("POST", "/api/vurn/support/close", customer.token, json::object()).status,
        200);
    const json ended =
        service
            .call("GET", "/api/vurn/sessions/" + std::to_string(incoming["id"].get<int>()),
                  staff.token)
            .body["session"];
    EXPECT_EQ(ended["status"], "ended");
    EXPECT_EQ(ended["reason"], "support_closed");
    // Closing also ends the device's own token, so its poll is unauthorised.
    EXPECT_EQ(poll(customer).status, 401) << "a closed code is gone";
    // The code can no longer be called either, and is treated as one that does not exist.
    EXPECT_EQ(
        service.call("POST", "/api/vurn/sessions", staff.token, {{"code", customer.code}}).status,
        404);

    // The record itself stays: the administrator's list still shows the code, marked as closed.
    const std::string listing = service.admin({"device", "list"});
    EXPECT_NE(listing.find(customer.code), std::string::npos);
    EXPECT_NE(listing.find("closed"), std::string::npos);
}

} // namespace

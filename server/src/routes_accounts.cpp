// Accounts: signing in, the second factor, the tokens of an account's devices, saved contacts.

#include "service_impl.h"

#include "crypto.h"
#include "log.h"
#include "smtp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace rv {

namespace {

json token_response(const UserRow& user, const std::string& access, std::int64_t expires,
                    const std::string& refresh) {
    json out = {{"status", true},
                {"access_token", access},
                {"expires_at", expires},
                {"user", {{"id", user.id}, {"name", user.name}, {"email", user.email}}}};
    // do_renew passes an empty `refresh`, so its answer has no such key and the client goes on
    // with the refresh token it holds.
    if (!refresh.empty())
        out["refresh_token"] = refresh;
    return out;
}

// The machine a refresh token was handed to; empty for tokens that did not record one.
std::string machine_of(const TokenRow& refresh) {
    // The data is the JSON that do_register_user_device stored with the token; anything but an
    // object counts as no machine recorded.
    const json device = parse_outside(refresh.data);
    return device.is_object() ? str(device, "machine_id") : std::string();
}

} // namespace

// Returns the plain secret, while the store gets only its SHA-256: later look-ups hash what the
// client sends and search by kind and hash. `parent` ties an access token to the refresh token
// behind it, so that both can be ended together; 0 means there is none.
std::string Service::Impl::issue_token(const char* kind, std::int64_t user_id, std::int64_t parent,
                                       std::int64_t lifetime_s, const std::string& data) {
    const std::string secret = random_hex(32);
    TokenRow row;
    row.kind = kind;
    row.hash = sha256_hex(secret);
    row.user_id = user_id;
    row.parent_id = parent;
    row.data = data;
    // A lifetime of 0 is stored as 0, for no expiry, as refresh tokens have. Otherwise a lifetime
    // of 3600 at time 1000 gives 4600.
    row.expires_at = lifetime_s > 0 ? now() + lifetime_s : 0;
    store->insert_token(row);
    return secret;
}

// hash_hook, when set, runs ahead of the check on the calling thread, which for a login is a hash
// thread.
bool Service::Impl::check_password(const std::string& stored, const std::string& password) {
    if (hash_hook)
        hash_hook();
    return password_check(stored, password);
}

// Answers through `done` instead of returning. The limits, the field checks and the look-up of the
// account run here; the hashing is then queued, and finish_login gives the answer from a hash
// thread. What is refused here leaves through fail(), without `done` being called.
void Service::Impl::do_login(const Request& request, const json& body, const Done& done) {
    limit("login:" + request.peer_address, config.rate_login_per_min);
    std::string email = str(body, "email");
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string password = str(body, "password");
    if (email.empty())
        fail(422, "Въведете имейл.", "email");
    if (password.empty())
        fail(422, "Въведете парола.", "password");
    // A second count, by e-mail, holds back guessing at one account from many addresses. It
    // follows the lower-casing, so that changing the case of a letter does not start a new count.
    limit("login-email:" + email, config.rate_login_per_min);
    const std::optional<UserRow> user = read([&] { return store->user_by_email(email); });
    // The slow check runs on a hash thread, outside the store lock; the network thread goes on.
    auto job = [this, request, user, password, done] {
        // The request, the row, the password and `done` are captured by copy, because do_login may
        // have returned before this runs.
        done(guard(request, [&] { return finish_login(user, password); }));
    };
    // When the queue takes no more jobs the login is refused at once, so waiting logins cannot
    // pile up without bound.
    if (!hash_pool.submit(std::move(job))) {
        log(Level::info, "login_queue_full");
        fail(429, "Твърде много заявки. Изчакайте малко.");
    }
}

// Second half of do_login. `user` is the row as it was before the hashing, or empty when no
// account has the e-mail; both cases, and a wrong password, end in the same answer.
Response Service::Impl::finish_login(std::optional<UserRow> user, const std::string& password) {
    // An unknown e-mail is checked against dummy_hash, so that it goes through the same slow check
    // as a known one and does not stand out by a quick answer. `&& user` still refuses it if the
    // password happens to match the dummy.
    const bool ok = check_password(user ? user->password_hash : dummy_hash, password) && user;
    if (!ok) {
        log(Level::info, "login_failed");
        fail(422, "Грешен имейл или парола.");
    }
    // The plain password is at hand only during a login, so this is the moment to replace an
    // outdated hash. The new one is computed before the transaction, which keeps the slow work out
    // of it.
    std::string rehashed;
    if (password_needs_rehash(user->password_hash))
        rehashed = password_hash(password);
    return transaction([&] {
        if (!rehashed.empty()) {
            lock_user(user->id);
            // Only the hash is set, on a row read under the lock. Saving `user` itself would put
            // back other fields as they were before the hashing, such as totp_last_step.
            if (auto fresh = store->user_by_id(user->id)) {
                fresh->password_hash = rehashed;
                store->update_user(*fresh);
            }
        }
        // With a second factor set up, the password earns only a challenge, which do_verify_2fa
        // exchanges for a login token. Without one the login token is given at once.
        // do_register_user_device then takes that token.
        if (!user->totp_secret.empty()) {
            const std::string challenge = issue_token("challenge", user->id, 0, config.challenge_s);
            return Response{
                200,
                {{"status", true},
                 {"data",
                  {{"requires_2fa", true},
                   {"challenge_id", challenge},
                   {"methods", {{"totp", true}, {"email", true}, {"recovery", true}}}}}}};
        }
        log(Level::info, "login", {{"user", std::to_string(user->id)}});
        const std::string token = issue_token("login", user->id, 0, config.challenge_s);
        return Response{
            200, {{"status", true}, {"data", {{"requires_2fa", false}, {"access_token", token}}}}};
    });
}

// Hashes the id the client sent to find the row, and gives one answer for a missing, unknown or
// expired challenge. One whose expires_at equals now() still counts. No lock is taken here, so a
// caller that needs the row to stay as it is must lock and read again, as do_verify_2fa does.
TokenRow Service::Impl::challenge_of(const json& body) {
    const std::string id = str(body, "challenge_id");
    auto row = id.empty() ? std::nullopt : store->token_by_hash("challenge", sha256_hex(id));
    if (!row || row->expires_at < now())
        fail(422, "Входът изтече. Започнете отначало.");
    return *row;
}

// Stores the code in the challenge first and sends it after the commit, so a code that reaches the
// user is already known to do_verify_2fa.
Response Service::Impl::do_send_email_code(const Request& request, const json& body) {
    limit("email-code:" + request.peer_address, config.rate_login_per_min);
    char code[8];
    // Leading zeros are kept, so 42 becomes "000042"; with the terminator that is seven of the
    // eight bytes.
    std::snprintf(code, sizeof code, "%06u", random_below(1000000));
    const UserRow user = transaction([&] {
        TokenRow challenge = challenge_of(body);
        // Only the hash is stored, and asking again overwrites it: the latest code is the one that
        // works.
        challenge.data = sha256_hex(code);
        store->update_token(challenge);
        auto owner = store->user_by_id(challenge.user_id);
        if (!owner)
            fail(422, "Входът изтече. Започнете отначало.");
        return *owner;
    });
    const std::string uid = std::to_string(user.id);
    if (config.dev_codes)
        log(Level::info, "email_code_generated", {{"user", uid}, {"code", code}});
    else
        log(Level::info, "email_code_generated", {{"user", uid}});
    if (!config.smtp_host.empty()) {
        // Sent outside the store lock: the relay may be slow.
        try {
            smtp_send({config.smtp_host, config.smtp_port, config.smtp_from}, user.email,
                      "Код за вход",
                      std::string("Кодът ви за вход е ") + code + ".\nВалиден е няколко минути.\n");
            log(Level::info, "email_code_sent", {{"user", uid}});
        } catch (const std::exception& e) {
            // The challenge has been committed by now and stays valid, so the client can ask for
            // another code without giving the password again.
            log(Level::warning, "email_code_not_sent", {{"user", uid}, {"error", e.what()}});
            fail(502, "Кодът не можа да бъде изпратен. Опитайте по-късно.");
        }
    }
    return Response{200, {{"status", true}, {"message", "Кодът е изпратен на имейла ви."}}};
}

// Accepts the code of the current 30-second step and of the step on either side, which allows for
// clocks that differ a little. At now() = 3000 the step is 100, and 99, 100 and 101 are tried. A
// match changes `user` and saves the whole row, so the caller must have read it under the
// account's lock.
bool Service::Impl::check_totp(UserRow& user, const std::string& code) {
    std::string key;
    if (!base32_decode(user.totp_secret, key) || code.size() != 6)
        return false;
    const std::int64_t step = now() / 30;
    for (std::int64_t s = step - 1; s <= step + 1; ++s) {
        if (s <= user.totp_last_step)
            continue; // a code already used, or older
        if (equal_secret(totp_code(key, static_cast<std::uint64_t>(s)), code)) {
            // Saving the step is what spends the code. After a match on 101, steps 99 to 101 are
            // all skipped, so a code from an earlier step is refused too, even if it was never
            // used.
            user.totp_last_step = s;
            store->update_user(user);
            return true;
        }
    }
    return false;
}

// Exchanges a challenge and one code for a login token. The transaction ends in one of three ways:
// fail() for a request that cannot be judged, nullopt for a wrong code, a response for a right
// one. `spent` carries out of it whether the wrong code was the last one the challenge allowed.
Response Service::Impl::do_verify_2fa(const Request& request, const json& body) {
    limit("verify:" + request.peer_address, config.rate_login_per_min);
    const std::string method = str(body, "method");
    std::string code = str(body, "code");
    // Codes may be typed in groups: "123 456" and "123-456" both become "123456".
    code.erase(
        std::remove_if(code.begin(), code.end(), [](char c) { return c == ' ' || c == '-'; }),
        code.end());
    bool spent = false;
    // A wrong code answers after the commit, so that a challenge it ended stays ended.
    const auto answer = transaction([&]() -> std::optional<Response> {
        // The account's codes are checked one at a time: a code used once, a recovery code, the
        // counts of wrong ones. Under the lock the challenge is read again: another check may
        // have ended it.
        lock_user(challenge_of(body).user_id);
        const TokenRow challenge = challenge_of(body);
        auto user = store->user_by_id(challenge.user_id);
        if (!user)
            fail(422, "Входът изтече. Започнете отначало.");
        // The address limit alone lets many addresses guess together: the account caps them all.
        const std::string account = std::to_string(user->id);
        // Tested before the code is looked at, so at the cap even a right code is refused, and the
        // refusal itself adds no miss.
        if (account_misses.count(account, now()) >= config.second_factor_account_tries) {
            log(Level::info, "second_factor_locked", {{"user", account}});
            fail(429, "Твърде много опити. Изчакайте малко.");
        }
        bool ok = false;
        if (method == "totp") {
            ok = check_totp(*user, code);
        } else if (method == "email") {
            // The data is empty until do_send_email_code has stored a hash; until then no e-mail
            // code can be right.
            ok = !challenge.data.empty() && equal_secret(challenge.data, sha256_hex(code));
        } else if (method == "recovery") {
            // Hashed in upper case, so a recovery code typed in small letters finds the same row.
            std::string upper = code;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            auto row = store->token_by_hash("recovery", sha256_hex(upper));
            // The look-up by hash is not limited to this account, so the owner is compared:
            // another account's code is neither accepted nor used up.
            if (row && row->user_id == user->id) {
                store->delete_token(row->id); // each code works once
                ok = true;
            }
        } else {
            fail(422, "Непознат начин за потвърждение.", "method");
        }
        const std::string challenge_key = std::to_string(challenge.id);
        if (!ok) {
            log(Level::info, "second_factor_failed", {{"user", account}});
            // Misses are kept by account as well as by challenge. A new login brings a new
            // challenge with no misses, but the account's count carries on.
            account_misses.add(account, now());
            challenge_misses.add(challenge_key, now());
            // The miss just added is included: with second_factor_tries at 5, the fifth wrong code
            // deletes the challenge and the user must give the password again.
            if (challenge_misses.count(challenge_key, now()) >= config.second_factor_tries) {
                store->delete_token(challenge.id);
                challenge_misses.forget(challenge_key);
                spent = true;
            }
            return std::nullopt;
        }
        // Deleting the challenge on success makes it good for one login token only. The account's
        // misses are not cleared here.
        store->delete_token(challenge.id);
        challenge_misses.forget(challenge_key);
        log(Level::info, "login", {{"user", account}, {"method", method}});
        const std::string token = issue_token("login", user->id, 0, config.challenge_s);
        return Response{200, {{"status", true}, {"data", {{"access_token", token}}}}};
    });
    if (spent)
        fail(422, "Твърде много грешни кодове. Влезте отново.");
    if (!answer)
        fail(422, "Кодът не е верен.", "code");
    return *answer;
}

// Last step of signing in: trades the login token for a refresh token without expiry and a first
// access token. The access token names the refresh token as its parent, and do_renew and do_logout
// find it by that link.
Response Service::Impl::do_register_user_device(const Request& request, const json& body) {
    const UserAuth auth = authed_user(request, true);
    // Only the token that signing in hands out registers a device, and only once: an access token
    // lives an hour and must not buy a refresh token that never expires.
    if (auth.token.kind != "login")
        fail(401, "Нужен е вход.");
    limit("user:" + std::to_string(auth.user.id), config.rate_user_per_min);
    // Used once: under the account's lock the token is looked for again.
    lock_user(auth.user.id);
    if (!store->token_by_hash("login", auth.token.hash))
        fail(401, "Нужен е вход.");
    store->delete_token(auth.token.id);
    // Stored with the refresh token, because do_logout compares machine_id to find the other
    // tokens of the same machine.
    const json device = {{"name", cut_chars(str(body, "name"), 120)},
                         {"machine_id", cut_chars(str(body, "machine_id"), 80)}};
    const std::string refresh = issue_token("refresh", auth.user.id, 0, 0, dump_out(device));
    // issue_token returns the secret and not the row, so the row is read back for its id, the
    // parent of the access token.
    const auto row = store->token_by_hash("refresh", sha256_hex(refresh));
    // Taken before issue_token reads the clock for the row, so unless the clock is set back the
    // client is told a time no later than the stored one.
    const std::int64_t expires = now() + config.access_token_s;
    const std::string access = issue_token("access", auth.user.id, row->id, config.access_token_s);
    log(Level::info, "user_device_registered", {{"user", std::to_string(auth.user.id)}});
    return {201, token_response(auth.user, access, expires, refresh)};
}

// Gives a new access token for a refresh token, which itself stays as it is. An unknown token and
// one whose account is gone get the same answer.
Response Service::Impl::do_renew(const Request& request, const json& body) {
    limit("renew:" + request.peer_address, config.rate_public_per_min);
    const std::string refresh = str(body, "refresh_token");
    auto row =
        refresh.empty() ? std::nullopt : store->token_by_hash("refresh", sha256_hex(refresh));
    std::optional<UserRow> user;
    if (row)
        user = store->user_by_id(row->user_id);
    if (!user)
        fail(401, "Входът е спрян. Влезте отново.");
    // A sign-out may be ending this refresh token: whichever goes second sees the first done.
    lock_user(user->id);
    if (!store->token_by_hash("refresh", row->hash))
        fail(401, "Входът е спрян. Влезте отново.");
    // The access tokens issued earlier from this refresh token end here, so they do not add up
    // with each renewal; the client must switch to the new one at once.
    store->delete_tokens_of_parent(row->id);
    const std::int64_t expires = now() + config.access_token_s;
    const std::string access = issue_token("access", user->id, row->id, config.access_token_s);
    return {200, token_response(*user, access, expires, {})};
}

Response Service::Impl::do_logout(const Request& request) {
    const UserAuth auth = authed_user(request, true);
    lock_user(auth.user.id);
    // parent_id is 0 for a token with no refresh token behind it, such as a login token; then only
    // the deletion after this block applies.
    if (auth.token.parent_id) {
        // Every refresh token this device was handed ends, not only the one behind this access
        // token: a device that signed in twice must not stay signed in by the older one.
        const auto refreshes = store->tokens_of("refresh", auth.user.id);
        const auto own = std::find_if(refreshes.begin(), refreshes.end(), [&](const TokenRow& t) {
            return t.id == auth.token.parent_id;
        });
        // Empty when the refresh token is gone or recorded no machine. The loop tests for that,
        // since two tokens without a machine would otherwise match and sign out unrelated devices.
        const std::string machine = own == refreshes.end() ? "" : machine_of(*own);
        for (const auto& t : refreshes) {
            if (t.id == auth.token.parent_id || (!machine.empty() && machine_of(t) == machine)) {
                // Access tokens go together with their refresh token; left behind, they would work
                // until they expire.
                store->delete_tokens_of_parent(t.id);
                store->delete_token(t.id);
            }
        }
    }
    store->delete_token(auth.token.id);
    log(Level::info, "logout", {{"user", std::to_string(auth.user.id)}});
    return {200, {{"status", true}}};
}

// A contact of another account gets the same 404 as an id that is malformed or does not exist, so
// the answer does not reveal which ids are in use.
ContactRow Service::Impl::own_contact(const UserAuth& auth, const std::string& id_text) {
    const auto id = parse_id(id_text);
    std::optional<ContactRow> c;
    if (id)
        c = store->contact_by_id(*id);
    if (!c || c->user_id != auth.user.id)
        fail(404, "Записът не е намерен.");
    return *c;
}

// Adding, renaming and deleting all answer with the whole list as it stands afterwards, so a
// client need not work out the change itself.
Response Service::Impl::contacts_response(const UserAuth& auth) {
    return {200, {{"status", true}, {"contacts", contacts_record(auth.user.id)}}};
}

Response Service::Impl::do_add_contact(const UserAuth& auth, const json& body) {
    const std::string code = str(body, "code");
    if (!is_code(code))
        fail(422, "Кодът трябва да е от девет цифри.", "code");
    lock_user(auth.user.id); // the check for the same code and the count hold until the insert
    const auto existing = store->contacts_of(auth.user.id);
    if (std::any_of(existing.begin(), existing.end(),
                    [&](const ContactRow& c) { return c.code == code; }))
        fail(422, "Този код вече е записан.", "code");
    // The count is taken before the insert: with 499 saved one more fits, with 500 none.
    if (existing.size() >= 500)
        fail(422, "Записаните кодове са твърде много.");
    ContactRow c;
    c.user_id = auth.user.id;
    c.code = code;
    c.alias = cut_chars(str(body, "alias"), 120);
    store->insert_contact(c);
    return contacts_response(auth);
}

Response Service::Impl::do_rename_contact(const UserAuth& auth, const std::string& id,
                                          const json& body) {
    ContactRow c = own_contact(auth, id);
    c.alias = cut_chars(str(body, "alias"), 120);
    store->update_contact(c);
    return contacts_response(auth);
}

Response Service::Impl::do_delete_contact(const UserAuth& auth, const std::string& id) {
    const ContactRow c = own_contact(auth, id);
    // delete_contact is given only an id, so the ownership check in own_contact has to come first.
    store->delete_contact(c.id);
    return contacts_response(auth);
}

// Reports bad input by throwing std::runtime_error, not through fail() as the request handlers do.
// The e-mail is lower-cased exactly as in do_login; if the two differed, the account could not be
// found at sign-in.
Service::NewUser Service::add_user(const std::string& email_in, const std::string& name,
                                   const std::string& password) {
    require_utf8("the e-mail address", email_in);
    require_utf8("the name", name);
    require_utf8("the password", password);
    std::string email = email_in;
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The address is later handed to smtp_send, where a line break or an angle bracket could end
    // the command or header it stands in.
    if (email.find('@') == std::string::npos || email.find_first_of("\r\n <>") != std::string::npos)
        throw std::runtime_error("not an e-mail address: " + email);
    if (password.size() < 8)
        throw std::runtime_error("the password needs at least 8 characters");
    UserRow user;
    user.email = email;
    user.name = name.empty() ? email.substr(0, email.find('@')) : name;
    // Hashed ahead of the transaction, so that the store is not held up by the slow work.
    user.password_hash = password_hash(password);
    return m_impl->transaction([&] {
        // The insert itself reports an e-mail already taken. A look-up beforehand would leave a
        // gap in which another call could add the same one.
        if (!m_impl->store->insert_user(user))
            throw std::runtime_error("an account with this e-mail exists: " + email);
        return NewUser{user.id};
    });
}

// Sets up the second factor afresh: a new key, and ten new recovery codes in place of the old. One
// transaction covers it all, so a new key is not left with old codes. The plain recovery codes are
// available only from the return value, since the store keeps their hashes.
std::pair<std::string, std::vector<std::string>> Service::enable_totp(const std::string& email_in) {
    std::string email = email_in;
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return m_impl->transaction([&] {
        auto user = m_impl->store->user_by_email(email);
        if (!user)
            throw std::runtime_error("no account with this e-mail: " + email);
        m_impl->lock_user(user->id);
        // The first read only tells which account to lock. The row is read again under the lock,
        // because update_user would otherwise write back what another transaction has changed in
        // between.
        user = m_impl->store->user_by_id(user->id);
        std::string key(20, '\0');
        const std::string hex = random_hex(20);
        // Each pair of hex digits makes one byte, "7f" giving 127, so 40 digits fill the 20 bytes
        // of the key.
        for (std::size_t i = 0; i < 20; ++i)
            key[i] = static_cast<char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
        user->totp_secret = base32_encode(key);
        // Steps used with the old key mean nothing for the new one; a leftover value could refuse
        // its first code.
        user->totp_last_step = 0;
        m_impl->store->update_user(*user);
        m_impl->store->delete_tokens("recovery", user->id);
        std::vector<std::string> codes;
        for (int i = 0; i < 10; ++i) {
            const std::string code = random_alnum(10);
            TokenRow row;
            row.kind = "recovery";
            row.hash = sha256_hex(code);
            row.user_id = user->id;
            m_impl->store->insert_token(row);
            codes.push_back(code);
        }
        // The digits and period given here must agree with check_totp, which wants six characters
        // and counts steps of 30 seconds.
        const std::string uri = "otpauth://totp/Quorl%20Vurn:" + email +
                                "?secret=" + user->totp_secret +
                                "&issuer=Quorl%20Vurn&digits=6&period=30";
        return std::make_pair(uri, codes);
    });
}

} // namespace rv

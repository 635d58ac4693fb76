/*
 * Keeps two kinds of secret in the vault under one service name: the host's unattended key with
 * its salt, in a single entry, and one password per dialled code. Reads go through
 * `known_or_empty`, so a locked store looks like a missing entry; writes and removals let vault
 * errors reach the caller. Unattended access also needs a settings flag.
 */
#include "session/passwords.h"

#include "app/appenv.h"
#include "app/vault.h"
#include "link/protocol.h"

namespace {

const QString HOST_USER = QStringLiteral("host");
const QString UNATTENDED_KEY = QStringLiteral("unattended");

QString peer_user(const QString& code) {
    return QStringLiteral("peer-") + code;
}

// A store that cannot answer now leaves the secret unknown: to these callers, as if it were not
// there (the host asks its user, the viewer asks for the password).
QString known_or_empty(const QString& user) {
    try {
        return vault::get(passwords::_pw_service(), user);
    } catch (const vault::StoreLocked&) {
        return {};
    }
}

} // namespace

std::optional<QByteArray> from_hex(const QString& text) {
    // Checked by hand because `QByteArray::fromHex` skips invalid characters instead of refusing
    // them. Empty text gives an empty array, not an absent one.
    if (text.size() % 2 != 0)
        return std::nullopt;
    for (QChar c : text) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex)
            return std::nullopt;
    }
    return QByteArray::fromHex(text.toLatin1());
}

namespace passwords {

QString _pw_service() {
    // The base URL is part of the name, so secrets saved for one service address are not found
    // under another.
    return appenv::APP_ID + QStringLiteral("-pw@") + appenv::base_url();
}

} // namespace passwords

bool Unattended::enabled() {
    // The flag is tested first, so the vault is not read while the feature is off.
    return appenv::settings()->value(UNATTENDED_KEY, false).toBool() && key_and_salt().has_value();
}

std::optional<std::pair<QByteArray, QByteArray>> Unattended::key_and_salt() {
    // The entry is "key:salt" in hex: 64 digits, a colon and 32 digits.
    const QString entry = known_or_empty(HOST_USER);
    const qsizetype colon = entry.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    const std::optional<QByteArray> key = from_hex(entry.left(colon));
    const std::optional<QByteArray> salt = from_hex(entry.mid(colon + 1));
    // A key or salt of another size was not written by us: a damaged entry.
    if (!key || !salt || key->size() != protocol::KEY_SIZE || salt->size() != protocol::SALT_SIZE)
        return std::nullopt;
    return std::make_pair(*key, *salt);
}

void Unattended::set_password(const QString& password) {
    const QByteArray salt = protocol::new_salt();
    const QByteArray key = protocol::password_key(password, salt);
    // Stored before the flag is set: if the vault throws, access is not switched on.
    vault::set(passwords::_pw_service(), HOST_USER,
               QString::fromLatin1(key.toHex()) + QLatin1Char(':') +
                   QString::fromLatin1(salt.toHex()));
    appenv::settings()->setValue(UNATTENDED_KEY, true);
}

void Unattended::clear() {
    // The flag goes first, so access is off even if the vault then throws.
    appenv::settings()->remove(UNATTENDED_KEY);
    vault::remove(passwords::_pw_service(), HOST_USER);
}

QString RememberedPasswords::get(const QString& code) {
    return known_or_empty(peer_user(code));
}

void RememberedPasswords::set(const QString& code, const QString& password) {
    vault::set(passwords::_pw_service(), peer_user(code), password);
}

void RememberedPasswords::forget(const QString& code) {
    vault::remove(passwords::_pw_service(), peer_user(code));
}

#pragma once
// Access passwords, kept in the secret store and never sent to the service. On the host: the
// unattended-access key derived from this computer's password. On the viewer: passwords the user
// chose to remember for the codes they dial.

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

// Bytes of strict hex text (digits and letters only, even length), or absent.
std::optional<QByteArray> from_hex(const QString& text);

namespace passwords {
// "APP_ID-pw@base URL": the secret-store service of both stores.
QString _pw_service();
} // namespace passwords

class Unattended {
public:
    // A password is set: the settings flag is on and the stored key reads back.
    static bool enabled();
    // The stored key (32 bytes) and salt (16 bytes), or absent when missing or damaged.
    static std::optional<std::pair<QByteArray, QByteArray>> key_and_salt();
    // Derives a key with a fresh salt and stores it; the password itself is not kept. Takes what
    // the key derivation takes (tens of milliseconds).
    static void set_password(const QString& password);
    static void clear();
};

class RememberedPasswords {
public:
    static QString get(const QString& code);
    static void set(const QString& code, const QString& password);
    static void forget(const QString& code);
};

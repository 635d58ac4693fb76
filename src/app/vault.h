#pragma once
// The program's secrets (device token, refresh token, access keys, remembered passwords) in the
// system secret store. Every write is read back; what the store does not keep goes to the
// owner-only fallback file "vault.json" in the data folder. Blocking; callable from any thread.

#include <QString>

#include <memory>
#include <stdexcept>

namespace vault {

// The secret, or empty when there is none.
QString get(const QString& service, const QString& user);
// True when the system store holds the value; false when only the fallback file does.
bool set(const QString& service, const QString& user, const QString& value);
// Removes the secret from both places; a missing one is no error.
void remove(const QString& service, const QString& user);

// A failure of the system store (no service, locked, refused).
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The system secret store; one implementation per platform. Calls throw StoreError.
class SystemStore {
public:
    virtual ~SystemStore() = default;
    // Empty when the entry is missing.
    virtual QString lookup(const QString& service, const QString& user) = 0;
    virtual void store(const QString& service, const QString& user, const QString& value) = 0;
    virtual void clear(const QString& service, const QString& user) = 0;
};

// The platform's store.
std::unique_ptr<SystemStore> platform_store();
// Replaces the store in use (tests: a store that drops writes); null goes back to the platform's.
void use_store(std::unique_ptr<SystemStore> store);

} // namespace vault

#pragma once
// The program's secrets (device token, refresh token, access keys, remembered passwords) in the
// system secret store. Every write is read back; what the store does not keep goes to the
// owner-only fallback file "vault.json" in the data folder. Blocking, but every call of the system
// store gives up after its deadline; callable from any thread (best not the GUI thread).

#include <QString>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace vault {

// The secret, or empty when there is none. Throws StoreLocked when the system store cannot answer
// now and the fallback file has no entry: the secret may well be in the store, so "none" would be
// a guess.
QString get(const QString& service, const QString& user);
// True when the system store holds the value; false when only the fallback file does.
bool set(const QString& service, const QString& user, const QString& value);
// Removes the secret from both places; a missing one is no error.
void remove(const QString& service, const QString& user);

// A failure of the system store (no service, refused, broken).
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The system store is there but cannot answer now: it is locked, it would have to ask the user
// (to unlock it or to create a keyring), or it did not answer before the deadline.
struct StoreLocked : StoreError {
    using StoreError::StoreError;
};

// How long one call of the system store may take; a healthy store answers in milliseconds, one
// being started on demand in about a second.
inline constexpr std::chrono::milliseconds STORE_DEADLINE{5000};

// The system secret store; one implementation per platform. Calls throw StoreError, StoreLocked
// when the store cannot answer now. None asks the user anything.
class SystemStore {
public:
    virtual ~SystemStore() = default;
    // Empty when the entry is missing.
    virtual QString lookup(const QString& service, const QString& user) = 0;
    virtual void store(const QString& service, const QString& user, const QString& value) = 0;
    virtual void clear(const QString& service, const QString& user) = 0;
};

// The platform's store, each of its calls bounded by `deadline`.
std::unique_ptr<SystemStore> platform_store(std::chrono::milliseconds deadline = STORE_DEADLINE);
// Replaces the store in use (tests: a store that drops writes); null goes back to the platform's.
void use_store(std::unique_ptr<SystemStore> store);

} // namespace vault

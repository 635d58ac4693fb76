// The system secret store on Windows: the Credential Manager of the logged-in user. One generic
// credential per entry, its target "service/user" and its user name `user`, the secret as UTF-8
// bytes, kept for this user on this computer only (not roaming). The calls are local and never
// wait on anyone, so the deadline has nothing to bound.

#include "app/vault.h"

#include <windows.h>

#include <wincred.h>

#include <string>

namespace vault {

namespace {

std::wstring wide(const QString& text) {
    return text.toStdWString();
}

std::wstring target(const QString& service, const QString& user) {
    return wide(service + QLatin1Char('/') + user);
}

[[noreturn]] void fail(const char* step) {
    throw StoreError(std::string("Credential Manager: ") + step + " failed (error " +
                     std::to_string(GetLastError()) + ")");
}

class CredentialStore : public SystemStore {
public:
    QString lookup(const QString& service, const QString& user) override {
        const std::wstring name = target(service, user);
        PCREDENTIALW found = nullptr;
        if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
            if (GetLastError() == ERROR_NOT_FOUND)
                return {};
            fail("CredRead");
        }
        const QString value =
            QString::fromUtf8(reinterpret_cast<const char*>(found->CredentialBlob),
                              static_cast<qsizetype>(found->CredentialBlobSize));
        CredFree(found);
        return value;
    }

    void store(const QString& service, const QString& user, const QString& value) override {
        std::wstring name = target(service, user);
        std::wstring user_name = wide(user);
        QByteArray blob = value.toUtf8();
        if (blob.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
            throw StoreError("Credential Manager: the secret is too long");
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = name.data();
        credential.UserName = user_name.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&credential, 0))
            fail("CredWrite");
    }

    void clear(const QString& service, const QString& user) override {
        const std::wstring name = target(service, user);
        if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
            fail("CredDelete");
    }
};

} // namespace

std::unique_ptr<SystemStore> platform_store(std::chrono::milliseconds) {
    return std::make_unique<CredentialStore>();
}

} // namespace vault

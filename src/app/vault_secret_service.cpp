// The system secret store on Linux and other free desktops: the Secret Service over D-Bus.

#include "app/vault.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace vault {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {"org.quorl.Vurn.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

[[noreturn]] void fail(GError* error) {
    const std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    throw StoreError(text);
}

class SecretServiceStore : public SystemStore {
public:
    QString lookup(const QString& service, const QString& user) override {
        const QByteArray s = service.toUtf8();
        const QByteArray u = user.toUtf8();
        GError* error = nullptr;
        gchar* found =
            secret_password_lookup_sync(schema(), nullptr, &error, "service", s.constData(),
                                        "username", u.constData(), nullptr);
        if (error)
            fail(error);
        if (!found)
            return {};
        const QString value = QString::fromUtf8(found);
        secret_password_free(found);
        return value;
    }

    void store(const QString& service, const QString& user, const QString& value) override {
        const QByteArray s = service.toUtf8();
        const QByteArray u = user.toUtf8();
        const QByteArray v = value.toUtf8();
        const QByteArray label = QStringLiteral("Quorl Vurn: %1 (%2)").arg(user, service).toUtf8();
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.constData(), v.constData(), nullptr, &error,
            "service", s.constData(), "username", u.constData(), nullptr);
        if (error)
            fail(error);
        if (!ok)
            throw StoreError("the secret store refused the entry");
    }

    void clear(const QString& service, const QString& user) override {
        const QByteArray s = service.toUtf8();
        const QByteArray u = user.toUtf8();
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.constData(), "username",
                                   u.constData(), nullptr);
        if (error)
            fail(error);
    }
};

} // namespace

std::unique_ptr<SystemStore> platform_store() {
    return std::make_unique<SecretServiceStore>();
}

} // namespace vault

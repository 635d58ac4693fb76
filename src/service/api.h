#pragma once
// The only client of the rendezvous service's JSON interface. One object is shared by every
// background job and the push task; every call blocks, so none runs on the GUI thread or the
// network loop. Safe for concurrent calls.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

// An error of the service client; its text is shown to the user as it is.
class ApiError : public std::runtime_error {
public:
    ApiError(const QString& text, int status = 0, QJsonObject data = {});
    QString text() const { return QString::fromUtf8(what()); }
    int status;       // HTTP status, 0 without a response
    QJsonObject data; // the parsed response body
};
// The user must sign in (again).
class AuthRequired : public ApiError {
public:
    using ApiError::ApiError;
};
// The device has no token, or the service does not know it: registration must be redone.
class DeviceUnknown : public ApiError {
public:
    using ApiError::ApiError;
};
// The service could not be reached.
class Offline : public ApiError {
public:
    using ApiError::ApiError;
};

struct LoginResult {
    QString token;
    QString challenge_id;
    std::optional<QJsonObject> methods;
    bool needs_2fa() const { return !challenge_id.isEmpty(); }
};

class Api {
public:
    explicit Api(const QString& base_url);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    QString base_url() const { return m_base_url; }
    // The host part of the base URL, as shown in texts.
    QString host() const;

    QString device_token() const;
    void set_device_token(const QString& token);

    // Device calls.
    QJsonObject register_device(const QString& name, const QString& machine_id,
                                const QString& kind = {});
    QJsonObject poll(std::optional<bool> unattended, qint64 ack);
    QJsonObject update_device(std::optional<QString> name, std::optional<bool> unattended);
    QJsonObject lookup(const QString& code);
    QJsonObject dial(const QString& code);
    QJsonObject session(qint64 id);
    QJsonObject signal(qint64 id, const QString& type, std::optional<QJsonObject> payload = {});
    QJsonObject end(qint64 id, const QString& reason = QStringLiteral("ended"));
    QJsonObject support_join(const QString& token);
    QJsonObject support_close();
    std::optional<QJsonObject> realtime();
    // Relay servers with a credential of this device (empty when the service offers none).
    QJsonArray relay();
    QString broadcasting_auth(const QString& socket_id, const QString& channel_name);
    QJsonObject unlink();

    // Account calls.
    LoginResult login(const QString& email, const QString& password);
    QString send_2fa_email(const QString& challenge_id);
    QString verify_2fa(const QString& challenge_id, const QString& method, const QString& code);
    QString register_user_device(const QString& login_token, const QString& name,
                                 const QString& machine_id);
    QJsonObject claim();
    QJsonArray contacts();
    QJsonArray add_contact(const QString& code, const QString& alias);
    QJsonArray rename_contact(qint64 id, const QString& alias);
    QJsonArray remove_contact(qint64 id);

    // Sets the refresh token and forgets the access token; empty signs out locally.
    void use_refresh_token(const QString& token);
    bool logged_in() const;
    // Revokes a sign-in on the service; every failure is swallowed.
    void logout(const QString& refresh);
    // Makes sure a valid access token is held; throws AuthRequired or ApiError.
    void ensure_token();
    // The user object of the last token response.
    QJsonObject user() const;
    // Called with every new refresh token, on the thread of the call that received it.
    void set_on_refresh_token(std::function<void(const QString&)> callback);

    // Generic calls: the parsed response object, or a throw.
    QJsonObject device(const QByteArray& method, const QString& path, const QJsonObject& body = {});
    QJsonObject user_call(const QByteArray& method, const QString& path,
                          const QJsonObject& body = {});

    // Where the access token must still be valid for this long (seconds) to be used.
    static constexpr qint64 RENEW_MARGIN_S = 120;
    // Lifetime assumed for a token response without a usable expiry.
    static constexpr qint64 DEFAULT_TOKEN_LIFE_S = 3600;
    static constexpr long CONNECT_TIMEOUT_S = 10;
    static constexpr long READ_TIMEOUT_S = 30;
    // Names and labels sent to the service are cut to this many characters.
    static constexpr int NAME_MAX_CHARS = 120;
    // The largest answer read: a poll with its sessions, signals and contacts stays far below it.
    // A larger one is an ApiError, and no more of it is held in memory.
    static constexpr qsizetype MAX_RESPONSE_BYTES = 8 * 1024 * 1024;
    // An answer nested deeper is read as no JSON at all: copying and writing a value recurse. The
    // service takes bodies of up to 64 levels and relays signal payloads inside a few more.
    static constexpr int MAX_JSON_DEPTH = 128;

private:
    struct Response {
        long status = 0;
        QJsonObject body;
        QByteArray raw; // as sent: the order of its fields matters for messages
    };
    Response send(const QByteArray& method, const QString& path,
                  const std::optional<QJsonObject>& body, const QString& token);
    QJsonObject checked(const Response& response);
    QJsonObject public_call(const QByteArray& method, const QString& path, const QJsonObject& body);
    void take_token_response(const QJsonObject& body);
    QString access_token() const;

    struct Transport;
    std::unique_ptr<Transport> m_transport;
    const QString m_base_url;

    mutable std::mutex m_state; // the fields below; taken after m_renew, never before
    QString m_device_token;
    QString m_access_token;
    qint64 m_expires_at = 0;
    QString m_refresh_token;
    QJsonObject m_user;
    std::function<void(const QString&)> m_on_refresh_token;

    std::mutex m_renew; // serialises the access-token renewal
};

namespace api {
// A response body as the calls read it: an object as it is, an array or a scalar as "data" of an
// object, anything else (or JSON nested deeper than MAX_JSON_DEPTH) as an empty object.
QJsonObject parse_body(const QByteArray& bytes);
// The text of a response's server message, or `fallback`; the raw body keeps the order of its
// fields, which decides the first error.
QString _message(const QByteArray& raw_body, const QString& fallback);
QString _message(const QJsonObject& data, const QString& fallback);
} // namespace api
// The user-facing text of a background job's error: an ApiError's text, else the exception's.
QString error_text(std::exception_ptr error);
// `text` cut to `count` characters (not UTF-16 units, not bytes).
QString cut_chars(const QString& text, int count);

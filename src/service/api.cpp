/*
 * Turns typed calls into blocking JSON requests over libcurl and HTTP failures into exceptions.
 * Requests go through Api::send, which reports any HTTP status as a Response; the layer above
 * picks the token and decides what counts as an error: device() uses the device token, user_call()
 * a renewable access token and public_call() none. The endpoint methods mostly build a body, call
 * one of these and pick one field from the answer. Tokens and the user live under m_state, while
 * m_renew is held for a whole renewal and is always taken first. A device call needs
 * register_device() or set_device_token() before it, an account call needs a refresh token.
 */
#include "service/api.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "app/received.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <array>

Q_LOGGING_CATEGORY(lcApi, "api")

ApiError::ApiError(const QString& text, int status_, QJsonObject data_)
    : std::runtime_error(text.toStdString()), status(status_), data(std::move(data_)) {}

// One easy handle per request over a shared connection cache, DNS cache and TLS sessions, so
// concurrent calls reuse connections without sharing a handle.
struct Api::Transport {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl's own enum, so a thread using the
    // DNS cache does not hold up one using the connection cache.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Transport() {
        // A function-local static is initialised once per process, even when several threads build
        // a Transport together, so the global set-up has finished before any share or easy handle
        // is made.
        static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)global;
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Transport::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
        // curl hands this pointer back to lock and unlock, so the object must keep its address as
        // long as the share exists.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // The cleanup may still call the lock callbacks. It runs in the destructor body, before the
    // mutexes are destroyed as members.
    ~Transport() { curl_share_cleanup(share); }

    // The access kind (shared or single) is ignored: readers take the same exclusive mutex as
    // writers, which is stricter than curl asks and lets unlock work without knowing the kind.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
        static_cast<Transport*>(self)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
        static_cast<Transport*>(self)->locks[static_cast<size_t>(data)].unlock();
    }
    struct Received {
        QByteArray bytes;
        // Tells an abort for size apart from other write failures, which look the same in curl's
        // result code.
        bool too_large = false;
    };
    // Called by curl for each piece of the body. Any return value other than the piece's length
    // makes curl stop the transfer with a write error.
    static size_t collect(char* data, size_t size, size_t count, void* out) noexcept {
        auto* received = static_cast<Received*>(out);
        const qsizetype length = static_cast<qsizetype>(size * count);
        // Compares with the room that is left, which cannot go below zero because nothing past the
        // limit is ever appended. A body of exactly MAX_RESPONSE_BYTES passes, one byte more does
        // not.
        if (length > MAX_RESPONSE_BYTES - received->bytes.size()) {
            received->too_large = true;
            return 0; // aborts the transfer
        }
        // Growing the buffer can throw when memory runs out, and an exception must not travel
        // through curl's C frames, so it becomes an aborted transfer.
        try {
            received->bytes.append(data, length);
            return size * count;
        } catch (...) {
            return 0;
        }
    }
};

namespace {

// Whether JSON text nests at most `limit` arrays and objects deep. Brackets inside strings do not
// count; for text that is not JSON the answer does not matter, the parse refuses it anyway.
bool nesting_within(const QByteArray& text, int limit) {
    // Counts the brackets open at this point. With a limit of 2, "[[1]]" reaches 2 and passes,
    // while "[[[1]]]" reaches 3 at its third bracket and is refused there.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and an escaped backslash does not escape the quote after it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Only a JSON false counts. A missing status, null, 0 or a string is no failure, so answers
// without this field pass.
bool status_false(const QJsonObject& body) {
    const QJsonValue status = body.value(QStringLiteral("status"));
    return status.isBool() && !status.toBool();
}

QString path_id(qint64 id) {
    return QString::number(id);
}

} // namespace

// Rethrowing is the way to get at the exception inside the pointer. The pointer must hold one:
// rethrowing a null exception_ptr is undefined. ApiError stores its text as UTF-8, which is why
// what() is read back as such.
QString error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("?");
    }
}

QString cut_chars(const QString& text, int count) {
    qsizetype units = 0;
    // A surrogate pair is one character of two units and is never split; a lone surrogate counts
    // as one. For "a", a pair and "b" (4 units) with a count of 2, units goes 1, then 3, and the
    // pair is kept whole. A count of zero or less gives an empty text.
    for (int chars = 0; units < text.size() && chars < count; ++chars)
        units += (text[units].isHighSurrogate() && units + 1 < text.size() &&
                  text[units + 1].isLowSurrogate())
                     ? 2
                     : 1;
    return text.left(units);
}

namespace api {

QJsonObject parse_body(const QByteArray& bytes) {
    // Has to come before any parsing, since the limit protects the recursive work done on the
    // parsed value later.
    if (!nesting_within(bytes, Api::MAX_JSON_DEPTH))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return QJsonObject{{QStringLiteral("data"), doc.array()}};
    // A scalar JSON body (fromJson refuses those) or no JSON at all.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + bytes + "]");
    // The size check refuses text that only becomes valid inside the brackets: "true" gives one
    // element and is kept, an empty body gives none and "1,2" gives two, so both end as an empty
    // object.
    if (wrapped.isArray() && wrapped.array().size() == 1)
        return QJsonObject{{QStringLiteral("data"), wrapped.array().first()}};
    return {};
}

// Picks the text in rising priority: the fallback, then "message", then "messages", then the first
// entry of "errors". For {"message":"A","errors":{"email":["B","C"]}} the message is first "A" and
// then replaced by "B".
QString _message(const QByteArray& raw_body, const QString& fallback) {
    // The service's own order decides which field's message comes first: a JSON object keeps it.
    using Json = nlohmann::ordered_json;
    if (!nesting_within(raw_body, Api::MAX_JSON_DEPTH))
        return fallback;
    // The last argument turns parse exceptions off. Broken JSON gives a discarded value, which is
    // not an object and so ends in the fallback below.
    const Json data =
        Json::parse(raw_body.constData(), raw_body.constData() + raw_body.size(), nullptr, false);
    if (!data.is_object())
        return fallback;
    // Whether a field holds something worth showing: null, false, 0 and an empty string, array or
    // object do not count, so an empty "messages" lets "message" have its turn.
    auto present = [](const Json& v) {
        if (v.is_null())
            return false;
        if (v.is_string() || v.is_array() || v.is_object())
            return !v.empty();
        if (v.is_boolean())
            return v.get<bool>();
        return v != 0;
    };
    Json message = Json(fallback.toStdString());
    if (data.contains("messages") && present(data["messages"]))
        message = data["messages"];
    else if (data.contains("message") && present(data["message"]))
        message = data["message"];
    // A container is reduced to its first element. The element is copied before the assignment
    // replaces the container it sits in.
    if (message.is_object())
        message = message.empty() ? Json(fallback.toStdString()) : message.begin().value();
    else if (message.is_array())
        message = message.empty() ? Json(fallback.toStdString()) : message.front();
    if (data.contains("errors") && data["errors"].is_object() && !data["errors"].empty()) {
        // Only the first field of "errors" is looked at. If its value is not a filled array, the
        // message chosen so far stays.
        const Json& first = data["errors"].begin().value();
        if (first.is_array() && !first.empty())
            message = first.front();
    }
    // A value that is not a string, such as a number or a nested object, is shown as its JSON
    // text.
    return QString::fromStdString(message.is_string() ? message.get<std::string>()
                                                      : message.dump());
}

// QJsonObject keeps its keys sorted, so here "first" means first by key and no longer the order in
// which the service sent them. Use the raw overload where that order matters.
QString _message(const QJsonObject& data, const QString& fallback) {
    return _message(QJsonDocument(data).toJson(QJsonDocument::Compact), fallback);
}

} // namespace api

// The base URL is const from here on, which is why host() and base_url() read it without m_state.
Api::Api(const QString& base_url)
    : m_transport(std::make_unique<Transport>()), m_base_url(appenv::rule::base_url(base_url)) {}

// Defined here because the header only declares Transport, and destroying the unique_ptr needs the
// complete type.
Api::~Api() = default;

QString Api::host() const {
    return appenv::service_host(m_base_url);
}

QString Api::device_token() const {
    std::lock_guard lock(m_state);
    return m_device_token;
}

void Api::set_device_token(const QString& token) {
    std::lock_guard lock(m_state);
    m_device_token = token;
}

QString Api::access_token() const {
    std::lock_guard lock(m_state);
    return m_access_token;
}

// Looks at the refresh token alone. It stays true while the access token is missing or expired,
// and does not ask the service whether the sign-in still holds.
bool Api::logged_in() const {
    std::lock_guard lock(m_state);
    return !m_refresh_token.isEmpty();
}

QJsonObject Api::user() const {
    std::lock_guard lock(m_state);
    return m_user;
}

void Api::set_on_refresh_token(std::function<void(const QString&)> callback) {
    std::lock_guard lock(m_state);
    m_on_refresh_token = std::move(callback);
}

// The access token belongs to the earlier sign-in, so it goes in the same locked step; the next
// ensure_token() then has to renew with the new token. The refresh-token callback is not called
// from here.
void Api::use_refresh_token(const QString& token) {
    std::lock_guard lock(m_state);
    m_refresh_token = token;
    m_access_token.clear();
    m_expires_at = 0;
}

// Performs one request and returns whatever status the service gave, 4xx and 5xx included; judging
// it is left to the callers. It throws only when there is no usable answer: Offline when the
// transfer fails, ApiError when the body is too large. An empty token sends no Authorization
// header.
Api::Response Api::send(const QByteArray& method, const QString& path,
                        const std::optional<QJsonObject>& body, const QString& token) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        throw Offline(i18n::tr("Няма връзка с {host}.", {{"host", host()}}));
    const QByteArray url = (m_base_url + path).toUtf8();
    const QByteArray agent = appenv::USER_AGENT.toUtf8();
    // No body and an empty body differ: nullopt sends nothing, an empty object sends "{}". curl
    // does not copy this buffer, so it must live until the transfer has ended.
    const QByteArray payload =
        body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray();
    Transport::Received received;

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "X-Locale: bg");
    if (body)
        headers = curl_slist_append(headers, "Content-Type: application/json");
    const QByteArray authorization = "Authorization: Bearer " + token.toUtf8();
    if (!token.isEmpty())
        headers = curl_slist_append(headers, authorization.constData());
    // curl keeps only the pointer to the list, so the list has to outlive curl_easy_perform. The
    // guard frees it on the throwing paths as well.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            curl_slist_free_all);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_SHARE, m_transport->share);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.constData());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Sets only the method word. The body options below decide how the request behaves, so a PUT
    // with a body goes out as a curl POST named PUT, and a DELETE without one as a GET named
    // DELETE.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.constData());
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.constData());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transport::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    // No byte for READ_TIMEOUT_S seconds ends the request: the read time-out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, READ_TIMEOUT_S);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); // several threads: no SIGALRM for DNS time-outs
    // Keeps the handle to these two protocols, whatever scheme the configured base URL carries.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being called; the option above
    // checks that its chain is trusted. Both are needed.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#if defined(_WIN32)
    // Windows has no CA bundle file: the system's root certificates decide.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

    const CURLcode result = curl_easy_perform(h);
    // Must be tested before the result code: the abort in collect also makes curl report a write
    // error, which would otherwise be shown as Offline. The status is already known, since the
    // headers came before the body.
    if (received.too_large) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        qCWarning(lcApi).noquote() << method << path << "answer larger than" << MAX_RESPONSE_BYTES;
        throw ApiError(i18n::tr("Отговорът на сървъра е твърде голям."), static_cast<int>(status));
    }
    // Every transfer failure ends here, name lookup, TLS and time-outs alike. The log gets curl's
    // reason, the user only the host.
    if (result != CURLE_OK) {
        qCWarning(lcApi).noquote()
            << method << path << QString::fromUtf8(curl_easy_strerror(result));
        throw Offline(i18n::tr("Няма връзка с {host}.", {{"host", host()}}));
    }
    Response response;
    // curl writes a long through this pointer, so the status field must keep that type.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = api::parse_body(received.bytes);
    response.raw = received.bytes;
    return response;
}

// Common judgement for device and account calls, made after they have dealt with 401. An answer of
// 200 with "status": false is an error too, and its ApiError then carries status 200.
QJsonObject Api::checked(const Response& r) {
    // Comes before the general case so that the user sees this fixed text and not the service's
    // own message.
    if (r.status == 429)
        throw ApiError(i18n::tr("Твърде много заявки. Изчакайте малко."), 429, r.body);
    if (r.status >= 400 || status_false(r.body))
        throw ApiError(api::_message(r.raw, i18n::tr("Грешка {code} от сървъра.",
                                                     {{"code", static_cast<qlonglong>(r.status)}})),
                       static_cast<int>(r.status), r.body);
    return r.body;
}

QJsonObject Api::device(const QByteArray& method, const QString& path, const QJsonObject& body) {
    const QString token = device_token();
    if (token.isEmpty())
        throw DeviceUnknown(i18n::tr("Устройството още няма код."), 401);
    // GET and DELETE go out without a body, so a body passed with them is dropped.
    const std::optional<QJsonObject> sent =
        method == "GET" || method == "DELETE" ? std::nullopt : std::optional(body);
    const Response r = send(method, path, sent, token);
    // Taken out before checked(), which would make a plain ApiError of it; callers need the
    // separate type to know that registration must be redone.
    if (r.status == 401)
        throw DeviceUnknown(api::_message(r.raw, i18n::tr("Устройството не е познато.")), 401,
                            r.body);
    return checked(r);
}

QJsonObject Api::user_call(const QByteArray& method, const QString& path, const QJsonObject& body) {
    const std::optional<QJsonObject> sent =
        method == "GET" || method == "DELETE" ? std::nullopt : std::optional(body);
    ensure_token();
    Response r = send(method, path, sent, access_token());
    // The service can refuse a token that still looks valid by its expiry. Forgetting it forces
    // ensure_token() to renew, and the request is repeated once; a second 401 means that the user
    // has to sign in.
    if (r.status == 401) {
        {
            std::lock_guard lock(m_state);
            m_access_token.clear();
            m_expires_at = 0;
        }
        ensure_token();
        r = send(method, path, sent, access_token());
    }
    if (r.status == 401)
        throw AuthRequired(api::_message(r.raw, i18n::tr("Нужен е вход.")), 401, r.body);
    return checked(r);
}

// For calls made before any token exists. A 401, such as for a refused login, is a plain ApiError
// here and not AuthRequired, because there is no sign-in to renew.
QJsonObject Api::public_call(const QByteArray& method, const QString& path,
                             const QJsonObject& body) {
    const Response r = send(method, path, body, QString());
    if (r.status == 429)
        throw ApiError(i18n::tr("Твърде много опити. Изчакайте минута."), 429);
    if (r.status >= 400 || status_false(r.body))
        throw ApiError(api::_message(r.raw, i18n::tr("Заявката не успя.")),
                       static_cast<int>(r.status), r.body);
    return r.body;
}

// Stores a token response from a renewal or a device registration. The user and the refresh token
// are replaced only when the response has them, so a renewal that sends just an access token keeps
// the old ones.
void Api::take_token_response(const QJsonObject& body) {
    const std::optional<qint64> expires =
        received::integer(body.value(QStringLiteral("expires_at")));
    const QJsonObject user = body.value(QStringLiteral("user")).toObject();
    const QString refresh = body.value(QStringLiteral("refresh_token")).toString();
    std::function<void(const QString&)> notify;
    {
        std::lock_guard lock(m_state);
        m_access_token = body.value(QStringLiteral("access_token")).toString();
        m_expires_at =
            expires ? *expires : static_cast<qint64>(received::now_s()) + DEFAULT_TOKEN_LIFE_S;
        if (!user.isEmpty())
            m_user = user;
        if (!refresh.isEmpty()) {
            m_refresh_token = refresh;
            notify = m_on_refresh_token;
        }
    }
    // Called after m_state is released, so the callback may use the getters, which lock it again.
    // During a renewal m_renew is still held, so the callback must not call ensure_token() or an
    // account call.
    if (notify)
        notify(refresh);
}

void Api::ensure_token() {
    // Held during the request as well. Threads that need a token meanwhile wait here, then find
    // the fresh one in the check below and return without a second renewal.
    std::lock_guard renewing(m_renew);
    QString refresh;
    {
        std::lock_guard lock(m_state);
        // With an expiry of 10000 and the margin of 120 the token is used while the clock is below
        // 9880 and renewed from 9880 on. An empty token is renewed whatever the expiry says.
        if (!m_access_token.isEmpty() && received::now_s() < m_expires_at - RENEW_MARGIN_S)
            return;
        // Copied so that m_state is free during the request; otherwise every getter would block
        // for as long as the network takes.
        refresh = m_refresh_token;
    }
    if (refresh.isEmpty())
        throw AuthRequired(i18n::tr("Нужен е вход."), 0);
    const Response r = send("POST", QStringLiteral("/api/dovix/devices/token"),
                            QJsonObject{{QStringLiteral("refresh_token"), refresh},
                                        {QStringLiteral("app_version"), appenv::APP_VERSION}},
                            QString());
    // The stored refresh token is left in place, so logged_in() stays true until
    // use_refresh_token() changes it.
    if (r.status == 401)
        throw AuthRequired(api::_message(r.raw, i18n::tr("Входът е спрян. Влезте отново.")), 401);
    // Anything short of a 200 with a filled access token is refused before the state is touched,
    // so a failed renewal does not overwrite the tokens held.
    if (r.status != 200 || r.body.value(QStringLiteral("access_token")).toString().isEmpty())
        throw ApiError(api::_message(r.raw, i18n::tr("Подновяването на входа не успя.")),
                       static_cast<int>(r.status), r.body);
    take_token_response(r.body);
}

QJsonObject Api::register_device(const QString& name, const QString& machine_id,
                                 const QString& kind) {
    QJsonObject body{{QStringLiteral("name"), cut_chars(name, NAME_MAX_CHARS)},
                     {QStringLiteral("platform"), appenv::platform_name()},
                     {QStringLiteral("machine_id"), machine_id},
                     {QStringLiteral("app_version"), appenv::APP_VERSION}};
    if (!kind.isEmpty())
        body.insert(QStringLiteral("kind"), kind);
    const QJsonObject result = public_call("POST", QStringLiteral("/api/vurn/register"), body);
    // Reached only on success, as public_call throws otherwise and the earlier token stays. An
    // answer without a token stores an empty one, and device() then throws DeviceUnknown.
    set_device_token(result.value(QStringLiteral("token")).toString());
    return result;
}

QJsonObject Api::poll(std::optional<bool> unattended, qint64 ack) {
    QJsonObject body{{QStringLiteral("app_version"), appenv::APP_VERSION},
                     {QStringLiteral("ack"), ack}};
    // An absent value leaves the field out of the body, which is not the same as sending false.
    if (unattended)
        body.insert(QStringLiteral("unattended"), *unattended);
    return device("POST", QStringLiteral("/api/vurn/poll"), body);
}

QJsonObject Api::update_device(std::optional<QString> name, std::optional<bool> unattended) {
    QJsonObject body{{QStringLiteral("app_version"), appenv::APP_VERSION}};
    if (name)
        body.insert(QStringLiteral("name"), cut_chars(*name, NAME_MAX_CHARS));
    if (unattended)
        body.insert(QStringLiteral("unattended"), *unattended);
    return device("PUT", QStringLiteral("/api/vurn/device"), body)
        .value(QStringLiteral("device"))
        .toObject();
}

// A missing "peer" gives an empty object and not an exception, so callers have to check for it.
// The other methods that pick one field from the answer behave alike.
QJsonObject Api::lookup(const QString& code) {
    return device("POST", QStringLiteral("/api/vurn/lookup"), {{QStringLiteral("code"), code}})
        .value(QStringLiteral("peer"))
        .toObject();
}

QJsonObject Api::dial(const QString& code) {
    return device("POST", QStringLiteral("/api/vurn/sessions"), {{QStringLiteral("code"), code}})
        .value(QStringLiteral("session"))
        .toObject();
}

QJsonObject Api::session(qint64 id) {
    return device("GET", QStringLiteral("/api/vurn/sessions/") + path_id(id))
        .value(QStringLiteral("session"))
        .toObject();
}

QJsonObject Api::signal(qint64 id, const QString& type, std::optional<QJsonObject> payload) {
    QJsonObject body{{QStringLiteral("type"), type}};
    if (payload)
        body.insert(QStringLiteral("payload"), *payload);
    return device("POST", QStringLiteral("/api/vurn/sessions/%1/signal").arg(id), body)
        .value(QStringLiteral("session"))
        .toObject();
}

QJsonObject Api::end(qint64 id, const QString& reason) {
    return device("POST", QStringLiteral("/api/vurn/sessions/%1/end").arg(id),
                  {{QStringLiteral("reason"), reason}})
        .value(QStringLiteral("session"))
        .toObject();
}

QJsonObject Api::support_join(const QString& token) {
    return device("POST", QStringLiteral("/api/vurn/support/join"),
                  {{QStringLiteral("token"), token}})
        .value(QStringLiteral("invite"))
        .toObject();
}

QJsonObject Api::support_close() {
    return device("POST", QStringLiteral("/api/vurn/support/close"), QJsonObject());
}

// Does not go through device(), because a missing offer is no error here: without a device token,
// or on any answer but a 200 with a true status and a "realtime" object, the result is nullopt. A
// 401 still throws, and so does a failed transfer.
std::optional<QJsonObject> Api::realtime() {
    const QString token = device_token();
    if (token.isEmpty())
        return std::nullopt;
    const Response r = send("GET", QStringLiteral("/api/vurn/realtime"), std::nullopt, token);
    if (r.status == 401)
        throw DeviceUnknown(api::_message(r.raw, i18n::tr("Устройството не е познато.")), 401,
                            r.body);
    const QJsonValue status = r.body.value(QStringLiteral("status"));
    if (r.status == 200 && status.isBool() && status.toBool() &&
        r.body.value(QStringLiteral("realtime")).isObject())
        return r.body.value(QStringLiteral("realtime")).toObject();
    return std::nullopt;
}

QJsonArray Api::relay() {
    return device("GET", QStringLiteral("/api/vurn/relay"))
        .value(QStringLiteral("relay"))
        .toArray();
}

QString Api::broadcasting_auth(const QString& socket_id, const QString& channel_name) {
    return device("POST", QStringLiteral("/api/vurn/broadcasting/auth"),
                  {{QStringLiteral("socket_id"), socket_id},
                   {QStringLiteral("channel_name"), channel_name}})
        .value(QStringLiteral("auth"))
        .toString();
}

QJsonObject Api::unlink() {
    return device("POST", QStringLiteral("/api/vurn/unlink"), QJsonObject());
}

LoginResult Api::login(const QString& email, const QString& password) {
    const QJsonObject body = public_call("POST", QStringLiteral("/api/auth/login"),
                                         {{QStringLiteral("email"), email},
                                          {QStringLiteral("password"), password},
                                          {QStringLiteral("remember_me"), false}});
    const QJsonObject data = body.value(QStringLiteral("data")).toObject();
    LoginResult result;
    const QJsonValue requires_2fa = data.value(QStringLiteral("requires_2fa"));
    // With a second step pending, the result carries the challenge and its methods but no token.
    // needs_2fa() looks at the challenge id, so it is true only if the service sent one.
    if (requires_2fa.isBool() && requires_2fa.toBool()) {
        result.challenge_id = data.value(QStringLiteral("challenge_id")).toString();
        result.methods = data.value(QStringLiteral("methods")).toObject();
        return result;
    }
    // The login token is only returned, not stored in this object: account calls work after
    // register_user_device() has exchanged it.
    result.token = data.value(QStringLiteral("access_token")).toString();
    return result;
}

QString Api::send_2fa_email(const QString& challenge_id) {
    const QJsonObject body = public_call("POST", QStringLiteral("/api/auth/send-2fa-email-code"),
                                         {{QStringLiteral("challenge_id"), challenge_id}});
    // The answer's own message is shown on success too; the fixed text stands in when it has none.
    return api::_message(body, i18n::tr("Кодът е изпратен."));
}

QString Api::verify_2fa(const QString& challenge_id, const QString& method, const QString& code) {
    return public_call("POST", QStringLiteral("/api/auth/verify-2fa"),
                       {{QStringLiteral("challenge_id"), challenge_id},
                        {QStringLiteral("method"), method},
                        {QStringLiteral("code"), code}})
        .value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("access_token"))
        .toString();
}

// Uses send() directly, since the login token is neither the device token nor the stored access
// token. Success stores the new tokens and calls the refresh-token callback before the refresh
// token is returned.
QString Api::register_user_device(const QString& login_token, const QString& name,
                                  const QString& machine_id) {
    const Response r = send("POST", QStringLiteral("/api/dovix/devices"),
                            QJsonObject{{QStringLiteral("name"), cut_chars(name, NAME_MAX_CHARS)},
                                        {QStringLiteral("platform"), appenv::platform_name()},
                                        {QStringLiteral("machine_id"), machine_id},
                                        {QStringLiteral("app_version"), appenv::APP_VERSION},
                                        {QStringLiteral("app"), QStringLiteral("vurn")}},
                            login_token);
    if (r.status != 201) {
        // Tries to end the login that is now of no use. Offline is swallowed so that the
        // registration error below is the one the caller sees.
        try {
            send("GET", QStringLiteral("/api/auth/logout"), std::nullopt, login_token);
        } catch (const Offline&) {
        }
        throw ApiError(api::_message(r.raw, i18n::tr("Устройството не се регистрира.")),
                       static_cast<int>(r.status), r.body);
    }
    take_token_response(r.body);
    return r.body.value(QStringLiteral("refresh_token")).toString();
}

// Works on the token it is given and leaves the stored state alone, so it can also run after
// use_refresh_token() has dropped that token locally.
void Api::logout(const QString& refresh) {
    if (refresh.isEmpty())
        return;
    try {
        // The logout call needs an access token, so the refresh token is first exchanged for one.
        // If none comes back, there is nothing to log out with and the method just ends.
        const Response r = send("POST", QStringLiteral("/api/dovix/devices/token"),
                                QJsonObject{{QStringLiteral("refresh_token"), refresh},
                                            {QStringLiteral("app_version"), appenv::APP_VERSION}},
                                QString());
        const QString access = r.body.value(QStringLiteral("access_token")).toString();
        if (!access.isEmpty())
            send("GET", QStringLiteral("/api/auth/logout"), std::nullopt, access);
    } catch (const ApiError&) {
    }
}

// Ties both identities together: the access token in the header names the user, the device token
// in the body names the device.
QJsonObject Api::claim() {
    return user_call("POST", QStringLiteral("/api/vurn/devices/claim"),
                     {{QStringLiteral("device_token"), device_token()}})
        .value(QStringLiteral("device"))
        .toObject();
}

QJsonArray Api::contacts() {
    return user_call("GET", QStringLiteral("/api/vurn/contacts"))
        .value(QStringLiteral("contacts"))
        .toArray();
}

QJsonArray Api::add_contact(const QString& code, const QString& alias) {
    return user_call("POST", QStringLiteral("/api/vurn/contacts"),
                     {{QStringLiteral("code"), code}, {QStringLiteral("alias"), alias}})
        .value(QStringLiteral("contacts"))
        .toArray();
}

QJsonArray Api::rename_contact(qint64 id, const QString& alias) {
    return user_call("PUT", QStringLiteral("/api/vurn/contacts/%1").arg(id),
                     {{QStringLiteral("alias"), alias}})
        .value(QStringLiteral("contacts"))
        .toArray();
}

// Sent without a body, as user_call drops it for DELETE. Like the other contact calls, it returns
// the "contacts" array of the answer, empty if the field is missing.
QJsonArray Api::remove_contact(qint64 id) {
    return user_call("DELETE", QStringLiteral("/api/vurn/contacts/%1").arg(id))
        .value(QStringLiteral("contacts"))
        .toArray();
}

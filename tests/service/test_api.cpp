/*
 * Runs the service client against local scripted HTTP servers and checks its answers, its errors
 * and the requests it sends. A typical test builds a responder, points an Api at its base URL,
 * makes a call, and then looks at the returned JSON, at the error captured by thrown_by, or at the
 * requests the responder recorded. Device calls use a device token that is set directly or comes
 * from registration, while user calls use an access token renewed with a refresh token, so the
 * tests cover both paths. Expected texts are Bulgarian literals, which is why the fixture sets the
 * language before a call can produce one.
 */
#include "service/api.h"

#include "app/appenv.h"
#include "app/received.h"

#include "support/http_responder.h"
#include "support/test_support.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpResponder;
using testing_support::ScopedEnv;

namespace {

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}
// A body that is empty, malformed or not an object gives an empty object, so a later value()
// comparison fails in the test instead of crashing it.
QJsonObject body_of(const HttpRequest& r) {
    return QJsonDocument::fromJson(r.body).object();
}
// Arrays nested `depth` deep.
QByteArray nested(int depth) {
    // nested(2) is "[[]]": each level costs two bytes, so 80000 levels make a body of 160000
    // bytes.
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}
// Whole seconds, as the service writes expiries.
qint64 now_s() {
    return static_cast<qint64>(received::now_s());
}

// Fallback texts are checked in Bulgarian: the language is fixed before the first text.
class ApiTest : public testing::Test {
protected:
    // Members are constructed before SetUp runs, so XDG_CONFIG_HOME already points into the
    // temporary directory when the settings are first touched here.
    void SetUp() override {
        appenv::init({});
        appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
    }
    // Must stay above config, whose initializer reads its path. Destruction runs the other way
    // round, so the variable is restored before the directory is removed.
    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
};

// What a thrown error carried.
struct Thrown {
    QString kind;
    QString text;
    // Stays -1 when nothing was thrown. Zero would not do as the default, since errors raised
    // without any HTTP answer carry status 0.
    int status = -1;
    QJsonObject data;
};

// Handlers are tried from top to bottom, so ApiError has to stay last: placed first, it would also
// take every error type derived from it. An exception of another type passes through and fails the
// test.
template <class F> Thrown thrown_by(F&& call) {
    try {
        call();
    } catch (const AuthRequired& e) {
        return {"AuthRequired", e.text(), e.status, e.data};
    } catch (const DeviceUnknown& e) {
        return {"DeviceUnknown", e.text(), e.status, e.data};
    } catch (const Offline& e) {
        return {"Offline", e.text(), e.status, e.data};
    } catch (const ApiError& e) {
        return {"ApiError", e.text(), e.status, e.data};
    }
    // A call that succeeds is reported as the kind "none", so a test that expected an error fails
    // with a readable difference.
    return {"none", {}, -1, {}};
}

// One scripted answer and the error it must turn into. The first character of the body also steers
// the test: '<' selects the HTML content type, and '{' turns on the comparison of the error's
// data.
struct ErrorCase {
    const char* name;
    int status;
    QByteArray body;
    // True sends the case through register_device, false through poll. The same status can mean
    // different things on the two paths: 401 is DeviceUnknown for a poll but a plain ApiError for
    // a registration.
    bool public_call;
    QString kind;
    QString text;
};

class Errors : public ApiTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, StatusAndBodyBecomeTheRightError) {
    const ErrorCase& c = GetParam();
    HttpResponder service([&](const HttpRequest&) {
        return HttpReply{c.status, c.body,
                         c.body.startsWith('<') ? "text/html" : "application/json"};
    });
    Api api(service.base_url());
    // Set for the public cases too, so public_401_is_plain shows that the kind of call decides the
    // error, not the absence of a token.
    api.set_device_token(QStringLiteral("device-token"));
    const Thrown t = thrown_by([&] {
        if (c.public_call)
            api.register_device(QStringLiteral("PC"), QStringLiteral("m1"));
        else
            api.poll(std::nullopt, 0);
    });
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.status, c.status);
    // The public_429 case does send a JSON body, yet the error must come without data. It
    // therefore needs its own branch ahead of the general comparison.
    if (c.status == 429 && c.public_call) {
        EXPECT_TRUE(t.data.isEmpty()) << "no body with a public 429";
    } else if (c.body.startsWith('{')) {
        // Qt's parser refuses the 80000-level body and yields an empty object, so for that case
        // this line expects empty data.
        EXPECT_EQ(t.data, QJsonDocument::fromJson(c.body).object());
    }
}

// The rows fix which text wins. A list under "errors" beats "message", and its first entry in body
// order is taken: "code" stands before "b" there, although a QJsonObject would sort "b" first. A
// 200 with "status":false is still an error and keeps status 200. A 429 ignores the server's own
// message on both paths.
INSTANTIATE_TEST_SUITE_P(
    Cases, Errors,
    testing::Values(
        ErrorCase{"html_500", 500, "<html><body>Oops</body></html>", false, "ApiError",
                  "Грешка 500 от сървъра."},
        ErrorCase{"status_false_on_200", 200, R"({"status":false,"message":"Няма такъв код"})",
                  false, "ApiError", "Няма такъв код"},
        ErrorCase{"errors_override_message", 422,
                  R"({"message":"Невалидно","errors":{"code":["Кодът е 9 цифри.","x"],"b":["y"]}})",
                  false, "ApiError", "Кодът е 9 цифри."},
        ErrorCase{"messages_list", 400, R"({"messages":["първо","второ"],"message":"не"})", false,
                  "ApiError", "първо"},
        ErrorCase{"message_object", 403, R"({"message":{"field":"забранено"}})", false, "ApiError",
                  "забранено"},
        ErrorCase{"device_429", 429, R"({"message":"slow down"})", false, "ApiError",
                  "Твърде много заявки. Изчакайте малко."},
        ErrorCase{"device_401", 401, R"({"message":"Непознато устройство"})", false,
                  "DeviceUnknown", "Непознато устройство"},
        ErrorCase{"device_401_no_message", 401, "{}", false, "DeviceUnknown",
                  "Устройството не е познато."},
        ErrorCase{"public_429", 429, R"({"message":"x"})", true, "ApiError",
                  "Твърде много опити. Изчакайте минута."},
        ErrorCase{"public_401_is_plain", 401, "{}", true, "ApiError", "Заявката не успя."},
        ErrorCase{"public_status_false", 200, R"({"status":false})", true, "ApiError",
                  "Заявката не успя."},
        ErrorCase{"nested_80000_levels", 422, "{\"message\":" + nested(80000) + "}", false,
                  "ApiError", "Грешка 422 от сървъра."}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers with status 200 that hold no usable object do not throw. The caller gets an object in
// every case, either a wrapper or an empty one.
TEST_F(ApiTest, BodiesThatAreNotObjects) {
    HttpResponder service([](const HttpRequest& r) {
        if (r.path == "/api/vurn/poll")
            return HttpReply{200, "[1,2]"};
        // The object and its arrays, at the bound and one level past it.
        if (r.path == "/api/vurn/deepest")
            return HttpReply{200, "{\"a\":" + nested(Api::MAX_JSON_DEPTH - 1) + "}"};
        if (r.path == "/api/vurn/too-deep")
            return HttpReply{200, "{\"a\":" + nested(Api::MAX_JSON_DEPTH) + "}"};
        return HttpReply{200, "not json"};
    });
    Api api(service.base_url());
    api.set_device_token(QStringLiteral("t"));
    // A top-level array is handed over under the key "data", so callers can keep reading an
    // object.
    EXPECT_EQ(api.poll(std::nullopt, 0), (QJsonObject{{"data", QJsonArray{1, 2}}}));
    EXPECT_EQ(api.device("GET", QStringLiteral("/api/vurn/other")), QJsonObject());
    EXPECT_TRUE(api.device("GET", QStringLiteral("/api/vurn/deepest")).value("a").isArray());
    // One level too many is treated like text that is not JSON: the result is empty, with no error
    // raised.
    EXPECT_EQ(api.device("GET", QStringLiteral("/api/vurn/too-deep")), QJsonObject());
}

TEST(Message, NestingUpToTheBoundIsReadAndDeeperFallsBack) {
    // The message is the first element of its list: here the arrays that fill up the bound.
    const QByteArray inner = nested(Api::MAX_JSON_DEPTH - 2);
    // The object and the list take one level each, so MAX_JSON_DEPTH - 2 inner arrays land exactly
    // on the bound. An element that is not a string comes back as its compact JSON text.
    EXPECT_EQ(api::_message("{\"message\":[" + inner + "]}", QStringLiteral("fallback")),
              QString::fromLatin1(inner));
    // One more list around the same arrays makes the depth MAX_JSON_DEPTH + 1, and the fallback is
    // returned.
    EXPECT_EQ(api::_message("{\"message\":[[" + inner + "]]}", QStringLiteral("fallback")),
              QStringLiteral("fallback"));
    EXPECT_EQ(api::_message("{\"errors\":{\"a\":" + nested(80000) + "}}", QStringLiteral("f")),
              QStringLiteral("f"));
    // Brackets inside a string, after an escaped quote, are text.
    const QByteArray brackets(200, '[');
    // The 200 brackets are never closed. A depth check that counted them would see 200 open levels
    // instead of one flat string.
    EXPECT_EQ(
        api::_message(R"({"message":"say \")" + brackets + R"(\" twice"})", QStringLiteral("f")),
        QStringLiteral("say \"%1\" twice").arg(QString::fromLatin1(brackets)));
}

TEST_F(ApiTest, AnswersPastTheSizeCapAreRefused) {
    // An object of exactly `size` bytes.
    auto body_of_size = [](qsizetype size) {
        // The wrapper {"pad":""} takes 10 bytes, so a body of 100 bytes carries 90 letters. The
        // expected size of the value further down subtracts the same 10.
        return "{\"pad\":\"" + QByteArray(size - 10, 'x') + "\"}";
    };
    HttpResponder service([&](const HttpRequest& r) {
        // The poll path gets exactly the cap and any other path one byte more, which pins the
        // limit as inclusive.
        return HttpReply{
            200, body_of_size(Api::MAX_RESPONSE_BYTES + (r.path == "/api/vurn/poll" ? 0 : 1))};
    });
    Api api(service.base_url());
    api.set_device_token(QStringLiteral("t"));
    EXPECT_EQ(api.poll(std::nullopt, 0).value("pad").toString().size(),
              Api::MAX_RESPONSE_BYTES - 10);
    const Thrown t = thrown_by([&] { api.device("GET", QStringLiteral("/api/vurn/other")); });
    EXPECT_EQ(t.kind, QStringLiteral("ApiError"));
    EXPECT_EQ(t.text, QStringLiteral("Отговорът на сървъра е твърде голям."));
    // The refusal is decided on the client's side, so the error keeps the status the server really
    // sent.
    EXPECT_EQ(t.status, 200);
}

TEST_F(ApiTest, NoDeviceTokenMakesNoRequest) {
    // Its reply is never used. The responder is here so that the empty request list at the end
    // proves that nothing was sent.
    HttpResponder service([](const HttpRequest&) { return HttpReply{}; });
    Api api(service.base_url());
    const Thrown t = thrown_by([&] { api.dial(QStringLiteral("123456789")); });
    EXPECT_EQ(t.kind, QStringLiteral("DeviceUnknown"));
    EXPECT_EQ(t.text, QStringLiteral("Устройството още няма код."));
    // The client raises this error itself, with the status a service would use for an unknown
    // device, so callers can handle both cases alike.
    EXPECT_EQ(t.status, 401);
    // Asking for the realtime settings without a token gives no value instead of throwing.
    EXPECT_FALSE(api.realtime().has_value());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiTest, UnreachableServiceIsOffline) {
    // Listening without naming a port lets the system choose a free one. Closing the probe leaves
    // a port number that refuses connections.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close(); // nothing listens there now
    Api api(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    api.set_device_token(QStringLiteral("t"));
    const Thrown t = thrown_by([&] { api.poll(std::nullopt, 5); });
    EXPECT_EQ(t.kind, QStringLiteral("Offline"));
    // The text names host and port only: the scheme and the trailing slash of the base URL are
    // dropped.
    EXPECT_EQ(t.text, QStringLiteral("Няма връзка с 127.0.0.1:%1.").arg(port));
    // No HTTP answer arrived, so there is no status to report and 0 stands in its place.
    EXPECT_EQ(t.status, 0);
}

TEST_F(ApiTest, HeadersBodiesAndTheCutToCharacters) {
    HttpResponder service([](const HttpRequest&) {
        return HttpReply{200, R"({"code":"123456789","token":"new-token","device":{"name":"x"}})"};
    });
    // The extra slashes must not reach the request, which the exact path comparison on the first
    // request checks.
    Api api(service.base_url() + QStringLiteral("//"));
    // 119 letters and a character outside the basic plane, then more: 120 characters are kept.
    const QString name = QString(119, QLatin1Char('a')) + QStringLiteral("😀") + QString(80, 'b');
    const QJsonObject reply =
        api.register_device(name, QStringLiteral("machine-1"), QStringLiteral("support"));
    EXPECT_EQ(reply.value("code").toString(), QStringLiteral("123456789"));
    // Registration stores the token from its reply in the client. That is why the poll that
    // follows can send it without a call to set_device_token.
    EXPECT_EQ(api.device_token(), QStringLiteral("new-token"));
    api.poll(std::nullopt, 42);

    const std::vector<HttpRequest> sent = service.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/api/vurn/register");
    const QJsonObject registration = body_of(sent[0]);
    EXPECT_EQ(registration.value("name").toString(), QString(119, 'a') + QStringLiteral("😀"));
    EXPECT_EQ(registration.value("platform").toString(), QStringLiteral("linux"));
    EXPECT_EQ(registration.value("kind").toString(), QStringLiteral("support"));
    EXPECT_EQ(registration.value("app_version").toString(), QStringLiteral("0.3.2"));
    // Registration happens before any token exists, so the header must be absent, not empty.
    EXPECT_FALSE(sent[0].headers.contains("authorization"));
    for (const HttpRequest& r : sent) {
        EXPECT_EQ(r.headers.value("user-agent"), "QuorlVurn/0.3.2 (linux)");
        EXPECT_EQ(r.headers.value("accept"), "application/json");
        EXPECT_EQ(r.headers.value("x-locale"), "bg");
        EXPECT_EQ(r.headers.value("content-type"), "application/json");
    }
    EXPECT_EQ(sent[1].headers.value("authorization"), "Bearer new-token");
    EXPECT_EQ(body_of(sent[1]), (QJsonObject{{"app_version", "0.3.2"}, {"ack", 42}}))
        << "unattended only when given";
}

// A scripted account service: the renewal endpoint and one user endpoint.
struct AccountService {
    std::atomic<int> renewals{0};
    // Returned for each renewal, so it has to be filled in before the first call that needs an
    // access token.
    QJsonObject token_response;
    int contacts_status = 200;
    // Declared last because its handler reads the fields above: they exist before the first
    // request and are destroyed only after the responder is gone.
    HttpResponder http{[this](const HttpRequest& r) {
        if (r.path == "/api/dovix/devices/token") {
            ++renewals;
            return HttpReply{200, json(token_response)};
        }
        if (r.path == "/api/vurn/contacts")
            return HttpReply{contacts_status, R"({"contacts":[{"id":1,"code":"111222333"}]})"};
        return HttpReply{404, "{}"};
    }};
};

TEST_F(ApiTest, UserCallAnswered401TwiceRenewsOnceAndSendsTwice) {
    AccountService service;
    service.token_response = {{"access_token", "a1"}, {"expires_at", now_s() + 3600}};
    Api api(service.http.base_url());
    api.use_refresh_token(QStringLiteral("r1"));
    ASSERT_TRUE(api.logged_in());
    // Fetches the first access token while the service still behaves, so the next renewal counted
    // can only come from the refused call.
    api.ensure_token();
    ASSERT_EQ(service.renewals, 1);

    service.contacts_status = 401;
    // The call is sent with a1, gets 401, renews, is sent again, gets 401 and gives up. Without
    // that stop a service that keeps refusing would cause endless renewals.
    const Thrown t = thrown_by([&] { api.contacts(); });
    EXPECT_EQ(t.kind, QStringLiteral("AuthRequired"));
    EXPECT_EQ(t.text, QStringLiteral("Нужен е вход."));
    EXPECT_EQ(service.renewals, 2) << "exactly one renewal for the call";
    EXPECT_EQ(service.http.count("GET", "/api/vurn/contacts"), 2);
    for (const HttpRequest& r : service.http.requests()) {
        if (r.path == "/api/vurn/contacts") {
            // The scripted renewal returns the same token again, so both attempts carry a1.
            EXPECT_EQ(r.headers.value("authorization"), "Bearer a1");
        }
    }
}

struct ExpiryCase {
    const char* name;
    QJsonValue expires_at; // undefined: missing
    bool renews_again;
};

class TokenExpiry : public ApiTest, public testing::WithParamInterface<ExpiryCase> {};

// The first contacts() renews because there is no access token yet. The second renews only when
// less than 120 seconds remain: with 100 left the count reaches 2, with 3600 it stays at 1.
TEST_P(TokenExpiry, RenewedWithLessThanTwoMinutesLeft) {
    AccountService service;
    service.token_response = {{"access_token", "a1"}};
    if (!GetParam().expires_at.isUndefined())
        service.token_response.insert("expires_at", GetParam().expires_at);
    Api api(service.http.base_url());
    api.use_refresh_token(QStringLiteral("r1"));
    EXPECT_EQ(api.contacts().size(), 1);
    api.contacts();
    EXPECT_EQ(service.renewals, GetParam().renews_again ? 2 : 1);
}

// The times are computed before the tests run, so the remaining time only shrinks. The 100-second
// case stays inside the margin, and the hour cases have 3480 seconds to spare.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenExpiry,
    testing::Values(ExpiryCase{"missing_is_one_hour", QJsonValue::Undefined, false},
                    ExpiryCase{"not_a_number_is_one_hour", "soon", false},
                    ExpiryCase{"hour_ahead", now_s() + 3600, false},
                    ExpiryCase{"numeric_text", QString::number(now_s() + 3600), false},
                    ExpiryCase{"within_margin", now_s() + 100, true},
                    ExpiryCase{"past", now_s() - 5, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, RenewalFailures) {
    {
        // Nothing needs to listen on this port. AuthRequired instead of Offline shows that the
        // call stopped before trying to connect.
        Api api(QStringLiteral("http://127.0.0.1:9"));
        const Thrown t = thrown_by([&] { api.contacts(); });
        EXPECT_EQ(t.kind, QStringLiteral("AuthRequired")) << "no refresh token, no request";
        EXPECT_EQ(t.status, 0);
    }
    HttpResponder refused([](const HttpRequest&) { return HttpReply{401, R"({"message":"x"})"}; });
    Api api(refused.base_url());
    api.use_refresh_token(QStringLiteral("revoked"));
    Thrown t = thrown_by([&] { api.ensure_token(); });
    EXPECT_EQ(t.kind, QStringLiteral("AuthRequired"));
    EXPECT_EQ(t.text, QStringLiteral("x"));
    // The server's message becomes the error's text, but its body is not passed on as data.
    EXPECT_TRUE(t.data.isEmpty());

    // A renewal answered with 200 but no access_token counts as failed. It is an ApiError, not
    // AuthRequired, so it does not claim that the sign-in was refused.
    HttpResponder broken([](const HttpRequest&) { return HttpReply{200, R"({"user":{}})"}; });
    Api api2(broken.base_url());
    api2.use_refresh_token(QStringLiteral("r"));
    t = thrown_by([&] { api2.ensure_token(); });
    EXPECT_EQ(t.kind, QStringLiteral("ApiError"));
    EXPECT_EQ(t.text, QStringLiteral("Подновяването на входа не успя."));
}

// Concurrent user calls with no access token: the lock lets one renewal through.
TEST_F(ApiTest, ConcurrentCallsShareOneRenewalAndThePool) {
    AccountService service;
    service.token_response = {{"access_token", "a1"},
                              {"expires_at", now_s() + 3600},
                              {"refresh_token", "r2"},
                              {"user", QJsonObject{{"name", "Ана"}}}};
    Api api(service.http.base_url());
    std::atomic<int> notified{0};
    // A plain variable is enough: one caller writes it, and the test reads it only after joining
    // all threads.
    std::thread::id notified_on;
    api.set_on_refresh_token([&](const QString& token) {
        EXPECT_EQ(token, QStringLiteral("r2"));
        notified_on = std::this_thread::get_id();
        ++notified;
    });
    api.use_refresh_token(QStringLiteral("r1"));
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 12; ++i)
        callers.emplace_back([&] {
            if (api.contacts().size() == 1)
                ++ok;
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(ok, 12);
    // The first caller to take the lock renews. The other eleven then find a token valid for an
    // hour and go straight to their request.
    EXPECT_EQ(service.renewals, 1);
    EXPECT_EQ(notified, 1);
    // A default id belongs to no thread, so this fails if the callback never ran.
    EXPECT_NE(notified_on, std::thread::id());
    EXPECT_NE(notified_on, std::this_thread::get_id()) << "on the thread that made the call";
    EXPECT_EQ(api.user().value("name").toString(), QStringLiteral("Ана"));
}

TEST_F(ApiTest, SignInFlows) {
    HttpResponder service([](const HttpRequest& r) {
        const QJsonObject b = body_of(r);
        if (r.path == "/api/auth/login")
            return b.value("email") == QStringLiteral("two@x")
                       ? HttpReply{200,
                                   R"({"data":{"requires_2fa":true,"challenge_id":"c9","methods":{"totp":true}}})"}
                       : HttpReply{200, R"({"data":{"access_token":"login-token"}})"};
        // Only the token handed out by the login above is accepted here, so the test picks success
        // or refusal through the token it passes.
        if (r.path == "/api/dovix/devices")
            return r.headers.value("authorization") == "Bearer login-token"
                       ? HttpReply{201,
                                   R"({"access_token":"a1","expires_at":9999999999,"refresh_token":"r1"})"}
                       : HttpReply{422, R"({"message":"Лимит на устройствата"})"};
        return HttpReply{200, "{}"};
    });
    Api api(service.base_url());
    const LoginResult two = api.login(QStringLiteral("two@x"), QStringLiteral("p"));
    EXPECT_TRUE(two.needs_2fa());
    EXPECT_EQ(two.challenge_id, QStringLiteral("c9"));
    EXPECT_EQ(two.methods, (QJsonObject{{"totp", true}}));
    const LoginResult one = api.login(QStringLiteral("one@x"), QStringLiteral("p"));
    EXPECT_FALSE(one.needs_2fa());
    EXPECT_EQ(one.token, QStringLiteral("login-token"));
    EXPECT_EQ(body_of(service.requests()[0]).value("remember_me"), QJsonValue(false));

    // When the account refuses the device, the client signs the login out again, so no session is
    // left behind, and it stays logged out itself.
    const Thrown refused =
        thrown_by([&] { api.register_user_device(QStringLiteral("other"), "PC", "m"); });
    EXPECT_EQ(refused.text, QStringLiteral("Лимит на устройствата"));
    EXPECT_EQ(service.count("GET", "/api/auth/logout"), 1) << "the refused login is signed out";
    EXPECT_FALSE(api.logged_in());

    EXPECT_EQ(api.register_user_device(QStringLiteral("login-token"), "PC", "m"),
              QStringLiteral("r1"));
    EXPECT_TRUE(api.logged_in());
    // The last request being the device registration also shows that a successful one is not
    // followed by a sign-out.
    EXPECT_EQ(body_of(service.requests().back()).value("app"), QJsonValue("vurn"));
}

} // namespace

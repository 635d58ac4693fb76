// The sign-in dialog as a person drives it: against the real rendezvous service for the paths it
// really takes, against a scripted service for answers the real one never gives.

#include "ui/login_dialog.h"

#include "accessible.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "service/api.h"

#include "support/http_responder.h"
#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QComboBox>
#include <QDateTime>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using testing_support::BackgroundCallsDone;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpResponder;
using testing_support::Rendezvous;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

// RFC 4648 base32 as the otpauth URI carries the secret (upper case, no padding).
QByteArray base32_decode(const QString& text) {
    // A character's position here is its 5-bit value: A is 0, Z is 25, 2 is 26 and 7 is 31.
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    QByteArray out;
    // Only the lowest `bits` bits of the buffer are still waiting to be written. Older bits move
    // up and fall off the top of the unsigned value, so it never needs clearing.
    quint32 buffer = 0;
    int bits = 0;
    for (const QChar c : text) {
        const auto value = alphabet.indexOf(c.toUpper());
        // A character outside the alphabet, such as a space or "=", is skipped and adds no bits.
        if (value < 0)
            continue;
        buffer = (buffer << 5) | static_cast<quint32>(value);
        bits += 5;
        // At most 7 bits wait from before, so one new character completes at most one byte. For
        // "MY", M is 12 and Y is 24: the buffer becomes 408 with 10 bits, and 408 >> 2 gives 102,
        // the letter "f", with 2 bits left over.
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // Fewer than 8 leftover bits are dropped, as they are only the filling of the last character.
    // Empty text gives an empty key.
    return out;
}

// RFC 6238: HMAC-SHA1 over the big-endian count of 30 s steps, dynamically truncated, 6 digits.
QString totp(const QByteArray& key, qint64 step) {
    unsigned char counter[8];
    // Filled from the last byte backwards, taking the lowest 8 bits of the step each time, which
    // gives big-endian order. Step 0x0123 ends in the bytes 01 23 after six zeros.
    for (int i = 7; i >= 0; --i, step >>= 8)
        counter[i] = static_cast<unsigned char>(step & 0xff);
    // Room for the largest digest OpenSSL can produce; SHA-1 fills 20 bytes and `size` reports
    // that.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha1(), key.constData(), static_cast<int>(key.size()), counter, sizeof counter, mac,
         &size);
    // The low four bits of the last byte choose where the code is read from. The offset is 0 to
    // 15, so the four bytes read end at index 18 at the latest, inside the 20-byte digest.
    const int at = mac[size - 1] & 0x0f;
    // The top bit is masked off, so the value fits 31 bits and reads the same signed or unsigned.
    const quint32 value = (static_cast<quint32>(mac[at] & 0x7f) << 24) |
                          (static_cast<quint32>(mac[at + 1]) << 16) |
                          (static_cast<quint32>(mac[at + 2]) << 8) | mac[at + 3];
    // The padding keeps leading zeros: 1234000042 leaves 42, which must be typed as "000042".
    return QString::number(value % 1000000).rightJustified(6, QLatin1Char('0'));
}

// The division rounds down, so a step changes exactly on multiples of 30 seconds: second 59 is in
// step 1, second 60 in step 2.
qint64 totp_step_now() {
    return QDateTime::currentSecsSinceEpoch() / 30;
}

// The dialog's controls, found as a screen reader finds them.
struct Controls {
    // Most controls are looked up by their translated accessible name, so the language must be set
    // before this runs. The label is found by the object name "Error", so build this before a
    // success renames it. The dialog owns the widgets; the pointers are dead once it is deleted.
    explicit Controls(QWidget& dialog)
        : email(accessible::find<QLineEdit>(dialog, i18n::tr("Имейл"))),
          password(accessible::find<QLineEdit>(dialog, i18n::tr("Парола"))),
          code(accessible::find<QLineEdit>(dialog, i18n::tr("Код"))),
          method(accessible::find<QComboBox>(dialog, i18n::tr("Начин"))),
          ok(dialog.findChild<QPushButton*>(QStringLiteral("Primary"))), // its name changes
          cancel(accessible::find<QPushButton>(dialog, i18n::tr("Отказ"))),
          send_code(accessible::find<QPushButton>(dialog, i18n::tr("Изпрати код по имейл"))),
          message(dialog.findChild<QLabel*>(QStringLiteral("Error"))) {}
    // A lookup that finds nothing leaves a null pointer, and the other helpers dereference without
    // checking. Each test therefore asserts this right after building the controls.
    bool complete() const {
        return email && password && code && method && ok && cancel && send_code && message;
    }
    QStringList methods() const {
        QStringList texts;
        for (int i = 0; i < method->count(); ++i)
            texts << method->itemText(i);
        return texts;
    }
    // Takes the text as displayed, so callers translate it first. A text that is not in the list
    // gives index -1, which leaves the box with no selection.
    void choose(const QString& text) const { method->setCurrentIndex(method->findText(text)); }

    QLineEdit* email;
    QLineEdit* password;
    QLineEdit* code;
    QComboBox* method;
    QPushButton* ok;
    QPushButton* cancel;
    QPushButton* send_code;
    QLabel* message; // the error label; its object name turns "Ok" for a success
};

// Clearing first makes a second call replace the earlier text, which the retry steps rely on. The
// text then arrives as key events, as from a keyboard.
void type(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text); // ASCII only: QTest aborts on other characters
}

void click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

// Returns true as well when no call was ever started, so it shows that the dialog is free, not
// that a request was made. Tests that care about requests count them separately.
bool idle(const LoginDialog& dialog) {
    return wait_for([&] { return !dialog.busy(); });
}

// Both fields are checked, so a dialog showing them together does not count as the second page.
// Visibility is taken relative to the dialog, whether or not the dialog itself is on screen.
bool on_second_page(const LoginDialog& dialog, const Controls& c) {
    return c.code->isVisibleTo(&dialog) && !c.password->isVisibleTo(&dialog);
}

// Everything a failure leaves behind: the dialog open with the text in the error style, ready
// for another try.
void expect_open_with_error(const LoginDialog& dialog, const Controls& c, const QString& text) {
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(c.message->text(), text);
    EXPECT_TRUE(c.message->isVisibleTo(&dialog));
    // A success message uses the same label under the name "Ok", so the text alone would not tell
    // an error from a success.
    EXPECT_EQ(c.message->objectName(), QStringLiteral("Error"));
    // The text can come from the service, so markup in it must appear as typed characters; the
    // TokenStep case with "<b>x</b>" depends on this.
    EXPECT_EQ(c.message->textFormat(), Qt::PlainText);
    EXPECT_TRUE(c.ok->isEnabled());
    EXPECT_EQ(dialog.cursor().shape(), Qt::ArrowCursor);
    EXPECT_TRUE(dialog.refresh_token().isEmpty());
}

class DialogTest : public testing::Test {
protected:
    // The fixture's members are built before SetUp runs, so XDG_CONFIG_HOME already points into
    // the temporary directory when the application environment starts.
    void SetUp() override {
        appenv::init({});
        appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
    }

    // Shows the dialog without a nested event loop, so the test keeps control and drives it step
    // by step. The caller owns the dialog, and `api` must outlive it. The check is EXPECT because
    // a fatal ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<LoginDialog> open(Api& api, const QString& stored_email = {}) {
        auto dialog = std::make_unique<LoginDialog>(api, QStringLiteral("M-1"), stored_email);
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        return dialog;
    }

    // Must stay declared before `config`, whose initializer reads its path. Destruction runs in
    // reverse, so the directory is still there when `config` goes.
    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
};

// --- Against the real rendezvous service --------------------------------------------------

const QString EMAIL = QStringLiteral("ana@example.org");
const QString PASSWORD = QStringLiteral("correct horse battery");

class SignIn : public DialogTest {
protected:
    // The base setup comes first. If the service did not start, the assertion ends the setup with
    // its log as the message, and the test body does not run.
    void SetUp() override {
        DialogTest::SetUp();
        ASSERT_TRUE(service.running()) << service.log().toStdString();
        service.admin({"user", "add", EMAIL, "--name", QStringLiteral("Ана")}, PASSWORD.toUtf8());
    }

    // Turns the second factor on: the authenticator key and the recovery codes.
    QByteArray enable_second_factor(QStringList* recovery) {
        // From here on the account needs a second factor, so this has to be called before the
        // password is sent. Codes are appended to `recovery`, which must be empty on entry for the
        // count of 10 to hold.
        const QString out = service.admin({"user", "2fa", EMAIL});
        const QRegularExpressionMatch secret =
            QRegularExpression(QStringLiteral("secret=([A-Z2-7]+)")).match(out);
        EXPECT_TRUE(secret.hasMatch()) << out.toStdString();
        // A recovery code is recognised by its place in the output: a new line, two spaces, then
        // ten letters or digits.
        static const QRegularExpression line(QStringLiteral("\n  ([A-Za-z0-9]{10})"));
        for (auto it = line.globalMatch(out); it.hasNext();)
            *recovery << it.next().captured(1);
        EXPECT_EQ(recovery->size(), 10) << out.toStdString();
        return base32_decode(secret.captured(1));
    }

    // The last e-mail code the service generated (it logs them under --dev-codes).
    QString last_email_code() const {
        static const QRegularExpression logged(
            QStringLiteral("email_code_generated .*code=(\\d{6})"));
        QString code;
        // Each match overwrites the one before, so the newest code wins when several were sent.
        // With no match the result is empty, which the caller asserts against.
        for (auto it = logged.globalMatch(service.log()); it.hasNext();)
            code = it.next().captured(1);
        return code;
    }

    // The refresh token is a real sign-in: a fresh client renews an access token with it.
    void expect_signed_in(const LoginDialog& dialog) {
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.email(), EMAIL);
        ASSERT_FALSE(dialog.refresh_token().isEmpty());
        // A separate client holds nothing from the dialog's own sign-in, so it can get an access
        // token only through the refresh token. The name checked afterwards is the one SetUp gave
        // the account.
        Api fresh(service.base_url());
        fresh.use_refresh_token(dialog.refresh_token());
        EXPECT_NO_THROW(fresh.ensure_token());
        EXPECT_EQ(fresh.user().value(QStringLiteral("name")).toString(), QStringLiteral("Ана"));
    }

    // Declared before `api`, which reads its address, and destroyed after it. `calls_done` is
    // last, so it is the first to go.
    Rendezvous service{QStringLiteral(VURN_RENDEZVOUS), {QStringLiteral("--dev-codes")}};
    Api api{service.base_url()};
    const BackgroundCallsDone calls_done; // before the client goes
};

TEST_F(SignIn, PasswordAloneRegistersThisComputerWhileBusy) {
    auto dialog = open(api);
    const Controls c(*dialog);
    ASSERT_TRUE(c.complete());
    EXPECT_EQ(dialog->focusWidget(), c.email) << "no stored e-mail: the e-mail field first";
    // The spaces around the address are deliberate: expect_signed_in compares the dialog's e-mail
    // with the plain one, so they must have been trimmed.
    type(c.email, QStringLiteral("  ") + EMAIL + QStringLiteral(" "));
    type(c.password, PASSWORD);
    click(c.ok);

    // The answer can only come through the event loop, so the busy state is seen here.
    EXPECT_TRUE(dialog->busy());
    EXPECT_FALSE(c.ok->isEnabled());
    EXPECT_TRUE(c.cancel->isEnabled());
    EXPECT_EQ(dialog->cursor().shape(), Qt::WaitCursor);

    // Success closes the dialog, so the wait is for it to disappear. If it stays open, the failure
    // prints the message it shows.
    ASSERT_TRUE(wait_for([&] { return !dialog->isVisible(); })) << c.message->text().toStdString();
    expect_signed_in(*dialog);
    EXPECT_FALSE(dialog->busy());
    EXPECT_EQ(dialog->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(SignIn, WrongPasswordShowsTheServiceTextAndStaysOnTheFirstPage) {
    auto dialog = open(api, EMAIL);
    const Controls c(*dialog);
    ASSERT_TRUE(c.complete());
    EXPECT_EQ(c.email->text(), EMAIL);
    EXPECT_EQ(dialog->focusWidget(), c.password) << "a stored e-mail: the password field first";
    type(c.password, QStringLiteral("wrong password"));
    click(c.ok);
    ASSERT_TRUE(idle(*dialog));
    expect_open_with_error(*dialog, c, QStringLiteral("Грешен имейл или парола."));
    EXPECT_TRUE(c.password->isVisibleTo(dialog.get()));
    EXPECT_EQ(c.ok->text(), i18n::tr("Вход"));

    // Goes on in the same dialog, so this also proves that a refused attempt leaves nothing behind
    // that blocks the next one.
    type(c.password, PASSWORD); // and the next try goes through
    click(c.ok);
    ASSERT_TRUE(wait_for([&] { return !dialog->isVisible(); })) << c.message->text().toStdString();
    expect_signed_in(*dialog);
}

// `method` is the Bulgarian source text, translated before use. `email_button` is both the
// expected visibility of the send button and the switch that makes the test fetch its code by
// e-mail.
struct FactorCase {
    const char* name;
    const char* method; // the entry's text
    bool email_button;
};

class SecondFactor : public SignIn, public testing::WithParamInterface<FactorCase> {};

// A wrong code shows the service's text and leaves the second page for another try; the right
// one of the chosen method completes the sign-in.
TEST_P(SecondFactor, WrongCodeStaysRightCodeSignsIn) {
    const FactorCase& row = GetParam();
    QStringList recovery;
    const QByteArray key = enable_second_factor(&recovery);
    auto dialog = open(api, EMAIL);
    const Controls c(*dialog);
    ASSERT_TRUE(c.complete());
    type(c.password, PASSWORD);
    click(c.ok);
    // Waits for the page itself: a dialog that merely became idle could also be showing an error
    // on the first page.
    ASSERT_TRUE(wait_for([&] { return on_second_page(*dialog, c); }))
        << c.message->text().toStdString();
    EXPECT_FALSE(dialog->busy());
    EXPECT_TRUE(c.password->text().isEmpty()) << "the password is not kept";
    EXPECT_EQ(c.ok->text(), i18n::tr("Потвърди"));
    EXPECT_EQ(dialog->focusWidget(), c.code);
    EXPECT_EQ(c.methods(), (QStringList{i18n::tr("Приложение за кодове"), i18n::tr("Код по имейл"),
                                        i18n::tr("Резервен код")}));
    EXPECT_FALSE(c.send_code->isVisibleTo(dialog.get())) << "the authenticator app comes first";

    c.choose(i18n::tr(row.method));
    EXPECT_EQ(c.send_code->isVisibleTo(dialog.get()), row.email_button);
    QString right;
    QStringList valid;
    if (row.email_button) {
        click(c.send_code);
        // Checked right after the click, before the event loop can deliver the answer that enables
        // the button again.
        EXPECT_FALSE(c.send_code->isEnabled());
        ASSERT_TRUE(wait_for([&] { return !c.message->text().isEmpty(); }));
        EXPECT_EQ(c.message->text(), QStringLiteral("Кодът е изпратен на имейла ви."));
        EXPECT_EQ(c.message->objectName(), QStringLiteral("Ok"));
        EXPECT_TRUE(c.send_code->isEnabled());
        // Read only after the dialog has reported the code as sent, so the service has already
        // generated it.
        right = last_email_code();
        // `valid` collects the codes that might be accepted, so that the wrong code below can be
        // chosen outside them.
        valid = {right};
    } else if (row.method == std::string("Резервен код")) {
        right = recovery[3];
        valid = recovery;
    } else {
        const qint64 step = totp_step_now();
        right = totp(key, step);
        // The neighbouring steps count as possibly valid too, since the clock may pass into the
        // next step during the test and a service may allow for some drift.
        valid = {totp(key, step - 1), right, totp(key, step + 1)};
    }
    ASSERT_FALSE(right.isEmpty());

    // A fixed wrong code could by chance be a right one. If "000000" is among the valid codes,
    // "111111" is typed instead.
    const QString wrong = valid.contains(QStringLiteral("000000")) ? QStringLiteral("111111")
                                                                   : QStringLiteral("000000");
    type(c.code, wrong);
    click(c.ok);
    ASSERT_TRUE(idle(*dialog));
    expect_open_with_error(*dialog, c, QStringLiteral("Кодът не е верен."));
    EXPECT_TRUE(on_second_page(*dialog, c));

    type(c.code, right);
    click(c.ok);
    ASSERT_TRUE(wait_for([&] { return !dialog->isVisible(); })) << c.message->text().toStdString();
    expect_signed_in(*dialog);
}

// The last argument names each case from its `name`, which GoogleTest limits to letters, digits
// and underscores; the displayed Cyrillic texts could not serve.
INSTANTIATE_TEST_SUITE_P(Methods, SecondFactor,
                         testing::Values(FactorCase{"authenticator_app", "Приложение за кодове",
                                                    false},
                                         FactorCase{"recovery_code", "Резервен код", false},
                                         FactorCase{"code_by_email", "Код по имейл", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Against a scripted service -----------------------------------------------------------

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The answer to a correct password when a second factor is needed: a challenge instead of an
// access token. The Offer test checks that "c-1" comes back with each code.
HttpReply second_factor_asked(const QJsonObject& methods) {
    return {200, json({{"status", true},
                       {"data", QJsonObject{{"requires_2fa", true},
                                            {"challenge_id", "c-1"},
                                            {"methods", methods}}}})};
}

// Carries an access token but no refresh token. That one comes with the device registration, so a
// sign-in needs both replies.
const HttpReply LOGIN_TOKEN{200, R"({"status":true,"data":{"access_token":"login-1"}})"};
const HttpReply REGISTERED{
    201, R"({"access_token":"a-1","expires_at":4000000000,"refresh_token":"r-1","user":{}})"};

class Scripted : public DialogTest {
protected:
    // Runs before the members are destroyed. A test that stops early with `held` still set would
    // otherwise leave a handler looping without end.
    ~Scripted() override { held = false; }

    // Replaces any earlier reply for the path and takes effect from the next lookup, so a test can
    // change an answer while the service runs.
    void answer(const QByteArray& path, const HttpReply& reply) {
        const std::lock_guard lock(mutex);
        replies[path] = reply;
    }
    // Keeps the order in which the service lists its requests, which lets a test compare whole
    // sequences.
    std::vector<HttpRequest> requests_to(const QByteArray& path) const {
        std::vector<HttpRequest> found;
        for (const HttpRequest& r : service.requests())
            if (r.path == path)
                found.push_back(r);
        return found;
    }
    // Brings the dialog to the second page with the given offer.
    void to_second_page(LoginDialog& dialog, const Controls& c, const QJsonObject& methods) {
        // Overwrites the login reply, so a test that calls this must not count on its own. A
        // failed assertion in here returns only from this helper, not from the calling test.
        answer("/api/auth/login", second_factor_asked(methods));
        type(c.email, QStringLiteral("ana@example.org"));
        type(c.password, QStringLiteral("pw"));
        click(c.ok);
        ASSERT_TRUE(wait_for([&] { return on_second_page(dialog, c); }))
            << c.message->text().toStdString();
    }

    std::atomic<bool> held{false}; // while set, every answer waits
    std::mutex mutex;              // replies: the service answers on its own threads
    std::map<QByteArray, HttpReply> replies;
    // Declared after the flag, the mutex and the replies, since its handler uses all three and
    // they must outlive it. The wait comes before the lock, so answer() is not blocked while
    // replies are held, and the reply is looked up only on release.
    HttpResponder service{[this](const HttpRequest& r) {
        while (held)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::lock_guard lock(mutex);
        const auto it = replies.find(r.path);
        // An unscripted path gets a 404, so an unplanned request shows up as an error in the
        // dialog.
        return it != replies.end() ? it->second : HttpReply{404, R"({"message":"unexpected"})"};
    }};
    Api api{service.base_url()};
    const BackgroundCallsDone calls_done; // before the client goes
};

struct EmptyCase {
    const char* name;
    QString email;
    QString password;
};

class EmptyFields : public Scripted, public testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyFields, AskForBothWithoutARequest) {
    auto dialog = open(api);
    const Controls c(*dialog);
    ASSERT_TRUE(c.complete());
    type(c.email, GetParam().email);
    type(c.password, GetParam().password);
    click(c.ok);
    // With a field missing the dialog must refuse at once, so it is checked without waiting for
    // anything.
    EXPECT_FALSE(dialog->busy());
    expect_open_with_error(*dialog, c, i18n::tr("Попълнете имейл и парола."));
    wait_for([] { return workers::in_flight() > 0; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyFields,
                         testing::Values(EmptyCase{"no_email", "", "pw"},
                                         EmptyCase{"blank_email", "   ", "pw"},
                                         EmptyCase{"no_password", "ana@example.org", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// `shown` and `values` run in parallel: entry i of the list displays shown[i] and sends values[i].
struct OfferCase {
    const char* name;
    QJsonObject methods;
    QStringList shown;  // the entries' Bulgarian texts
    QStringList values; // what each entry sends
};

class Offer : public Scripted, public testing::WithParamInterface<OfferCase> {};

// The list follows the service's `methods`, a recovery code always last; each entry sends its
// own method value, and an empty code asks for one without a request.
TEST_P(Offer, MethodListFollowsTheOffer) {
    const OfferCase& row = GetParam();
    // Each code is refused, which keeps the dialog on the second page so that all entries can be
    // tried in one run.
    answer("/api/auth/verify-2fa", {422, R"({"status":false,"message":"Кодът не е верен."})"});
    auto dialog = open(api);
    const Controls c(*dialog);
    ASSERT_TRUE(c.complete());
    to_second_page(*dialog, c, row.methods);
    QStringList shown;
    for (const QString& text : row.shown)
        shown << i18n::tr(text.toUtf8().constData());
    EXPECT_EQ(c.methods(), shown);

    // Spaces alone count as no code.
    type(c.code, QStringLiteral("   "));
    click(c.ok);
    expect_open_with_error(*dialog, c, i18n::tr("Въведете кода."));
    EXPECT_TRUE(requests_to("/api/auth/verify-2fa").empty());

    for (int i = 0; i < c.method->count(); ++i) {
        c.method->setCurrentIndex(i);
        EXPECT_EQ(c.send_code->isVisibleTo(dialog.get()), row.values[i] == QLatin1String("email"))
            << row.values[i].toStdString();
        // Typed with spaces around it, while the request body must hold exactly "123456".
        type(c.code, QStringLiteral(" 123456 "));
        click(c.ok);
        ASSERT_TRUE(idle(*dialog));
        expect_open_with_error(*dialog, c, QStringLiteral("Кодът не е верен."));
    }
    QStringList sent;
    for (const HttpRequest& r : requests_to("/api/auth/verify-2fa")) {
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        EXPECT_EQ(body.value("challenge_id").toString(), QStringLiteral("c-1"));
        EXPECT_EQ(body.value("code").toString(), QStringLiteral("123456"));
        sent << body.value("method").toString();
    }
    // One request per entry, in list order. An extra request, such as one for the blank code,
    // would make the lists differ.
    EXPECT_EQ(sent, row.values);
}

// "app_only" shows that the recovery entry appears even when the service does not offer it.
// "nothing_true" shows that only a JSON true counts: "yes" and 1 add no entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, Offer,
    testing::Values(
        OfferCase{"app_only",
                  {{"totp", true}},
                  {"Приложение за кодове", "Резервен код"},
                  {"totp", "recovery"}},
        OfferCase{"all",
                  {{"totp", true}, {"email", true}, {"recovery", true}},
                  {"Приложение за кодове", "Код по имейл", "Резервен код"},
                  {"totp", "email", "recovery"}},
        OfferCase{"email_only",
                  {{"email", true}, {"totp", false}},
                  {"Код по имейл", "Резервен код"},
                  {"email", "recovery"}},
        OfferCase{"nothing_true", {{"totp", "yes"}, {"email", 1}}, {"Резервен код"}, {"recovery"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scripted, EmailCodeRefusedShowsTheErrorAndFreesTheButton) {
    // The body has no message, so the dialog must supply its own text for status 429.
    answer("/api/auth/send-2fa-email-code", {429, "{}"});
    auto dialog = open(api);
    const Controls c(*dialog);
    ASSERT_TRUE(c.complete());
    to_second_page(*dialog, c, {{"email", true}});
    EXPECT_TRUE(c.send_code->isVisibleTo(dialog.get())) << "the e-mail code is the only choice";
    click(c.send_code);
    EXPECT_FALSE(c.send_code->isEnabled());
    ASSERT_TRUE(wait_for([&] { return c.send_code->isEnabled(); }));
    expect_open_with_error(*dialog, c, i18n::tr("Твърде много опити. Изчакайте минута."));
    EXPECT_EQ(requests_to("/api/auth/send-2fa-email-code").size(), 1u);
}

// `login` is the reply to the last step before registration: the code check when `second_factor`
// is set, the password otherwise. `registrations` is how many device requests must have been made,
// 0 when the failure comes earlier.
struct TokenCase {
    const char* name;
    bool second_factor;
    HttpReply login;
    HttpReply registration;
    QString shown; // a program text when `own`, else the service's
    bool own;
    size_t registrations;
};

class TokenStep : public Scripted, public testing::WithParamInterface<TokenCase> {};

// Failures after the password (or the second factor) keep the dialog open with their text.
TEST_P(TokenStep, FailureKeepsTheDialogOpen) {
    const TokenCase& row = GetParam();
    answer("/api/auth/verify-2fa", row.login);
    answer("/api/dovix/devices", row.registration);
    auto dialog = open(api);
    const Controls c(*dialog);
    ASSERT_TRUE(c.complete());
    if (row.second_factor) {
        to_second_page(*dialog, c, {{"totp", true}});
        type(c.code, QStringLiteral("123456"));
    } else {
        // Set only in this branch, because in the other one to_second_page scripts the login path
        // with a challenge.
        answer("/api/auth/login", row.login);
        type(c.email, QStringLiteral("ana@example.org"));
        type(c.password, QStringLiteral("pw"));
    }
    click(c.ok);
    ASSERT_TRUE(idle(*dialog));
    // The program's own texts are translated and may contain {host}, filled in here as the dialog
    // is expected to do. A text from the service is compared unchanged.
    const QString shown =
        row.own ? i18n::tr(row.shown.toUtf8().constData(), {{"host", api.host()}}) : row.shown;
    expect_open_with_error(*dialog, c, shown);
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(requests_to("/api/dovix/devices").size(), row.registrations);
}

const HttpReply NO_TOKEN{200, R"({"status":true,"data":{"requires_2fa":false}})"};

// With no access token the dialog must stop before registering, hence 0 registrations there. A
// refusal with a message shows that message; the 500 with an empty body falls back to the
// program's text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenStep,
    testing::Values(
        TokenCase{"no_access_token", false, NO_TOKEN, REGISTERED,
                  "Сървърът не върна достъп. Опитайте пак.", true, 0},
        TokenCase{"no_access_token_after_code", true,
                  HttpReply{200, R"({"status":true,"data":{}})"}, REGISTERED,
                  "Сървърът не върна достъп. Опитайте пак.", true, 0},
        TokenCase{"registration_refused", false, LOGIN_TOKEN,
                  HttpReply{403, R"({"message":"Достигнат е лимитът на устройствата."})"},
                  "Достигнат е лимитът на устройствата.", false, 1},
        TokenCase{"registration_refused_after_code", true, LOGIN_TOKEN,
                  HttpReply{403, R"({"message":"Достигнат е лимитът на устройствата."})"},
                  "Достигнат е лимитът на устройствата.", false, 1},
        TokenCase{"registration_refused_silently", false, LOGIN_TOKEN, HttpReply{500, ""},
                  "Устройството не се регистрира.", true, 1},
        TokenCase{"markup_is_shown_as_text", false, LOGIN_TOKEN,
                  HttpReply{422, R"({"message":"<b>x</b>"})"}, "<b>x</b>", false, 1},
        TokenCase{"service_unreachable", false, HttpReply{200, "{}", "", true}, REGISTERED,
                  "Няма връзка с {host}.", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A dialog that ends while its call runs is not touched by the late answer: once rejected it
// stays rejected, and once deleted nothing reaches it.
TEST_F(Scripted, LateAnswerAfterTheEndIsIgnored) {
    answer("/api/auth/login", LOGIN_TOKEN);
    answer("/api/dovix/devices", REGISTERED);
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "rejected");
        // Set before the click, so the login answer cannot arrive until the dialog has been
        // cancelled or deleted.
        held = true;
        auto dialog = open(api);
        const Controls c(*dialog);
        ASSERT_TRUE(c.complete());
        type(c.email, QStringLiteral("ana@example.org"));
        type(c.password, QStringLiteral("pw"));
        click(c.ok);
        QTest::keyClick(c.password, Qt::Key_Return); // busy: Enter starts nothing more
        ASSERT_TRUE(wait_for([&] { return service.requests().size() == 1; }));
        EXPECT_TRUE(dialog->busy());
        EXPECT_FALSE(c.ok->isEnabled());
        ASSERT_TRUE(c.cancel->isEnabled());
        click(c.cancel);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        if (deleted)
            dialog.reset();
        held = false;
        // The worker must finish first; only then can its result be waiting in the event queue.
        ASSERT_TRUE(wait_for([] { return workers::in_flight() == 0; }));
        // The condition is never true, so the full 100 ms pass, and the result is ignored on
        // purpose.
        wait_for([] { return false; }, std::chrono::milliseconds(100)); // queued deliveries
        // The held answer carries a valid access token, which would normally lead straight to a
        // registration. No such request means the late answer was dropped.
        EXPECT_TRUE(requests_to("/api/dovix/devices").empty()) << "no registration after the end";
        if (!deleted) {
            EXPECT_EQ(dialog->result(), QDialog::Rejected);
            EXPECT_TRUE(dialog->refresh_token().isEmpty());
            EXPECT_FALSE(dialog->busy());
            EXPECT_EQ(dialog->cursor().shape(), Qt::ArrowCursor);
        }
        // Both rounds share one service, so the count grows from 1 to 2. A login started by the
        // Enter key would make it higher.
        EXPECT_EQ(requests_to("/api/auth/login").size(), deleted ? 2u : 1u);
    }
}

} // namespace

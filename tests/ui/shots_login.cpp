// The sign-in dialog's pages, reached the way a person reaches them: through a scripted service
// on loopback that answers the sign-in, so that the pictures show the dialog's own states.

#include "shots.h"

#include "accessible.h"

#include "app/i18n.h"
#include "app/workers.h"
#include "service/api.h"
#include "ui/login_dialog.h"

#include "support/http_responder.h"
#include "support/test_support.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

namespace shots {

namespace {

using testing_support::HttpReply;
using testing_support::HttpRequest;

// Fills in the sample account, presses the OK button and lets `after` act on the answer.
QImage driven(const std::function<HttpReply(const HttpRequest&)>& answers,
              const std::function<void(LoginDialog&)>& after) {
    testing_support::HttpResponder service(answers);
    Api api(service.base_url());
    QImage image;
    {
        LoginDialog dialog(api, QStringLiteral("M-1"), QStringLiteral("ana@firma.bg"));
        dialog.show();
        accessible::find<QLineEdit>(dialog, i18n::tr("Парола"))->setText(QStringLiteral("parola"));
        accessible::find<QPushButton>(dialog, i18n::tr("Вход"))->click();
        testing_support::wait_for([&] { return !dialog.busy(); });
        after(dialog);
        image = grab(dialog);
    }
    testing_support::wait_for([] { return workers::in_flight() == 0; });
    return image;
}

} // namespace

QImage login_first_page() {
    Api api(QStringLiteral("https://rv.quorl.example"));
    LoginDialog dialog(api, QStringLiteral("M-1"), QStringLiteral("ana@firma.bg"));
    return grab(dialog);
}

QImage login_refused() {
    return driven(
        [](const HttpRequest&) {
            return HttpReply{422, R"({"status":false,"message":"Грешен имейл или парола."})"};
        },
        [](LoginDialog&) {});
}

// The second page with the e-mail code chosen and sent: the button and the success style.
QImage login_second_page() {
    return driven(
        [](const HttpRequest& request) {
            if (request.path == "/api/auth/send-2fa-email-code")
                return HttpReply{200,
                                 R"({"status":true,"message":"Кодът е изпратен на имейла ви."})"};
            return HttpReply{200, R"({"status":true,"data":{"requires_2fa":true,)"
                                  R"("challenge_id":"c-1","methods":{"totp":true,"email":true}}})"};
        },
        [](LoginDialog& dialog) {
            auto* method = accessible::find<QComboBox>(dialog, i18n::tr("Начин"));
            method->setCurrentIndex(method->findText(i18n::tr("Код по имейл")));
            auto* send = accessible::find<QPushButton>(dialog, i18n::tr("Изпрати код по имейл"));
            send->click();
            testing_support::wait_for([&] { return send->isEnabled(); });
        });
}

} // namespace shots

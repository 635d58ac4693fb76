// The quick-support windows with sample data: the window waiting with its code, after a typed
// code was refused, with the invitation joined; the question; the bar in both modes.

#include "shots.h"

#include "app/appenv.h"
#include "ui/support/control_bar.h"
#include "ui/support/support_approval.h"
#include "ui/support/support_window.h"

#include <QLineEdit>
#include <QPushButton>

namespace shots {

namespace {

// The support mode's names (window titles) for one picture, then normal mode again.
struct SupportMode {
    SupportMode() { appenv::init({QStringLiteral("--support")}); }
    ~SupportMode() { appenv::init({}); }
};

} // namespace

QImage support_window_ready() {
    SupportMode mode;
    SupportWindow window;
    window.set_code(QStringLiteral("672754120"));
    window.set_status(
        QStringLiteral("Готово — чака служителя. Кажете кода, ако той ви го поиска."));
    return grab(window);
}

QImage support_window_typed_error() {
    SupportMode mode;
    SupportWindow window;
    window.set_code(QStringLiteral("672754120"));
    window.set_invite(std::nullopt, QStringLiteral("Поканата не се намери."));
    window.token_field()->setText(QStringLiteral("kx47-pm9"));
    window.join_button()->click();
    return grab(window);
}

QImage support_window_invited() {
    SupportMode mode;
    SupportWindow window;
    window.set_code(QStringLiteral("672754120"));
    window.set_invite(QJsonObject{{"staff", "Ана Петрова"}, {"org", "Помощ ООД"}});
    window.set_status(QStringLiteral("Ана Петрова е свързан."));
    window.set_received(QStringLiteral("/tmp/отчет.pdf"));
    return grab(window);
}

QImage support_approval() {
    SupportMode mode;
    SupportApproval dialog(
        {{"name", "лаптоп-на-ана"},
         {"invite", QJsonObject{{"staff", "Ана Петрова"},
                                {"org", "Помощ ООД"},
                                {"message", "Ще погледна принтера, както се разбрахме."}}}});
    return grab(dialog);
}

QImage control_bar_control() {
    ControlBar bar;
    bar.show_for(QStringLiteral("Ана Петрова"), true);
    bar.set_files(true);
    return grab(bar);
}

QImage control_bar_view() {
    ControlBar bar;
    bar.show_for(QStringLiteral("Ана Петрова"), false);
    return grab(bar);
}

} // namespace shots

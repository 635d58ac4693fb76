// The main window for vurn-shots, with sample data that comes the way the program's does: a
// scripted service on loopback answers the device's polls (its record and the saved codes) and
// the dials, and the registry keeps the sessions that ended. Settings go to a temporary folder and
// secrets stay in memory, so that nothing of the person running it is read or written.

#include "shots.h"

#include "memory_store.h"
#include "support/http_responder.h"
#include "support/test_support.h"

#include "app/appenv.h"
#include "app/vault.h"
#include "service/account.h"
#include "service/api.h"
#include "service/device.h"
#include "session/session.h"
#include "ui/code_edit.h"
#include "ui/main_window.h"
#include "ui/row.h"
#include "ui/viewer/reasons.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpResponder;
using testing_support::wait_for;

namespace shots {

namespace {

// Stored as this computer's code before the device starts and returned by the scripted poll as
// well, so the two agree.
const QString OWN_CODE = QStringLiteral("123456789");

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Who answers at the codes this computer dialled, newest last.
const QJsonObject DIALLED[] = {
    {{"name", "Сървърът в склада"}, {"code", "558104293"}},
    {{"name", "PC-1"}, {"code", "482913507"}},
};
// Who dialled this computer and was refused.
const QJsonObject CALLER{{"name", "Мария-лаптоп"}, {"code", "615332908"}};

// Three degrees of detail: a contact with an alias and a name, one with a name alone, and one with
// just its code. window() waits until the account holds as many contacts as this array. The first
// has the code of PC-1 in DIALLED, so one computer can appear both as a contact and in the
// history.
const QJsonArray CONTACTS{
    QJsonObject{{"id", 1},
                {"code", "482913507"},
                {"name", "PC-1"},
                {"alias", "Офис"},
                {"online", true},
                {"unattended", true}},
    QJsonObject{{"id", 2}, {"code", "305118274"}, {"name", "Лаптопът на мама"}, {"online", false}},
    QJsonObject{{"id", 3}, {"code", "771204396"}, {"online", false}},
};

// Settings in a temporary folder and secrets in memory while it lives.
class Private {
public:
    Private() {
        // Qt applies the path to QSettings objects made afterwards, so this has to run before the
        // sample opens its settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        vault::use_store(std::make_unique<MemoryStore>());
    }
    // The body runs before m_dir is destroyed, so the settings path points back to the usual place
    // before the temporary folder is removed.
    ~Private() {
        vault::use_store(nullptr);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    }

private:
    QTemporaryDir m_dir;
};

// One computer with its parts and its window, fed by the scripted service.
class Sample {
public:
    // `registered` stores a code and token and lets the device start. `signed_in` adds a refresh
    // token, and a user and contacts in the poll. `history` makes two outgoing sessions and a
    // refused incoming one; it has no effect without `registered`, because window() then returns
    // early.
    struct Options {
        bool registered = true;
        bool signed_in = false;
        bool history = false;
    };

    explicit Sample(Options options) : m_options(options) {
        if (m_options.registered) {
            appenv::settings()->setValue(QStringLiteral("device_code"), OWN_CODE);
            // The entry is named after the service's address, so the responder must already be
            // running; as a member it is built before this body.
            vault::set(appenv::APP_ID + QLatin1Char('@') + m_service.base_url(), OWN_CODE,
                       QStringLiteral("token"));
        }
        if (m_options.signed_in)
            m_api.use_refresh_token(QStringLiteral("sample"));
        // Refuses a caller as soon as the session asks for approval, which ends it without a
        // person. With the session as context, the connection goes when the session does.
        QObject::connect(&m_sessions, &Sessions::incoming, [](HostSession* s) {
            QObject::connect(s, &HostSession::ask_approval, s, [s] { s->reject(); });
        });
        // Ends an outgoing session at once, so it can reach the history without a real connection.
        // Connected before the window exists, this slot runs ahead of those the window adds to the
        // same signal.
        QObject::connect(&m_sessions, &Sessions::outgoing,
                         [](ViewerSession* s) { s->end(QStringLiteral("closed_by_viewer")); });
        m_window = std::make_unique<MainWindow>(m_device, m_account, m_sessions);
    }

    // The window goes first, so it does not react while the sessions are being ended. The device,
    // client and service are still alive at that point, as members are destroyed after this body.
    ~Sample() {
        m_window.reset();
        m_sessions.end_all();
    }

    // Runs the sample until its window shows what it should.
    MainWindow& window() {
        // The device is not started, so no poll can bring a code.
        if (!m_options.registered)
            return *m_window;
        // The spy must exist before start(), or an early signal could be missed and the wait would
        // run on.
        QSignalSpy seen(&m_device, &Device::sessions_seen);
        m_device.start();
        wait_for([&] { return seen.count() >= 1; });
        if (m_options.history) {
            // Dials one peer at a time and waits until its session is in the history. That fixes
            // the order: the second entry of DIALLED is the newer one.
            for (const QJsonObject& peer : DIALLED) {
                const qsizetype before = m_sessions.history().size();
                m_sessions.dial(peer.value("code").toString(), {}, {});
                wait_for([&] { return m_sessions.history().size() > before; });
            }
            // From here the next poll carries the caller's session, which the constructor's
            // handler refuses.
            m_caller = true;
            // Two dialled peers and one caller make 3; a change to the length of DIALLED must
            // change this number too.
            wait_for([&] { return m_sessions.history().size() == 3; });
        }
        if (m_options.signed_in)
            wait_for([&] { return m_account.contacts().size() == CONTACTS.size(); });
        return *m_window;
    }

private:
    // The scripted service: polls and dials get their own answers, while other paths and unknown
    // codes fall through to a bare success. It reads m_options, which stays fixed after
    // construction, and two atomics, so it may run on another thread than window().
    HttpReply answer(const HttpRequest& r) {
        if (r.path == "/api/vurn/poll") {
            QJsonObject device{{"code", OWN_CODE}, {"name", "Работният лаптоп"}};
            // Signed out, the key is present with a null value rather than left out.
            device.insert("user", m_options.signed_in ? QJsonValue(QJsonObject{{"name", "Ана"}})
                                                      : QJsonValue());
            QJsonObject poll{{"status", true}, {"device", device}};
            if (m_options.signed_in)
                poll.insert("contacts", CONTACTS);
            // The caller's dial shows once, as a session waiting for this computer's answer.
            if (m_caller.exchange(false))
                poll.insert(
                    "sessions",
                    QJsonArray{QJsonObject{
                        {"id", 900}, {"role", "host"}, {"status", "pending"}, {"peer", CALLER}}});
            return HttpReply{200, json(poll)};
        }
        if (r.path == "/api/vurn/sessions") {
            const QString code = QJsonDocument::fromJson(r.body).object().value("code").toString();
            // Gives the dialled sessions the ids 1 and 2 in a sample with history, well apart from
            // the caller's 900.
            const int n = ++m_dials;
            for (const QJsonObject& peer : DIALLED)
                if (peer.value("code").toString() == code)
                    return HttpReply{200, json({{"status", true},
                                                {"session", QJsonObject{{"id", n},
                                                                        {"role", "viewer"},
                                                                        {"status", "waiting"},
                                                                        {"peer", peer}}}})};
        }
        return HttpReply{200, R"({"status":true})"};
    }

    // The order of the members matters: they are built from top to bottom and destroyed in
    // reverse. What answer() reads comes before the service that calls it, and m_private comes
    // before the parts that use settings or secrets, so it outlives them.
    Options m_options;
    Private m_private;
    std::atomic<bool> m_caller{false};
    std::atomic<int> m_dials{0};
    HttpResponder m_service{[this](const HttpRequest& r) { return answer(r); }};
    Api m_api{m_service.base_url()};
    const testing_support::BackgroundCallsDone m_calls_done; // before the client goes
    // Quick polls: the sample is ready in a moment.
    Device m_device{m_api, nullptr, [] {
                        DeviceTiming t;
                        t.push = false;
                        // One value for the four intervals, whatever state the device is in. The
                        // caller set in window() is then picked up about 200 ms later at most.
                        t.poll_idle_ms = t.poll_no_rt_ms = t.poll_push_down_ms = t.poll_busy_ms =
                            200;
                        return t;
                    }()};
    Account m_account{m_api, m_device};
    Sessions m_sessions{m_api, m_device};
    std::unique_ptr<MainWindow> m_window;
};

// The sample lives until grab() has returned; the image holds its own pixels and outlasts it.
QImage shot(Sample::Options options) {
    Sample sample(options);
    return grab(sample.window());
}

// The window signed in and on screen, then what `open` brings up over it.
QImage over_window(const std::function<QWidget*(MainWindow&)>& open) {
    Sample sample({.registered = true, .signed_in = true, .history = false});
    MainWindow& window = sample.window();
    // The image is dropped; the call is there to show the window and let it settle before `open`
    // clicks in it.
    grab(window);
    QWidget* shown = open(window);
    // A null widget gives a null image, which the main program reports as a failed picture.
    return shown ? grab(*shown) : QImage();
}

// Takes the first button inside the first list entry, so it relies on that entry being the one
// with the add link. Null if the list is empty or the entry has no button.
QPushButton* add_link(MainWindow& window) {
    const QList<QWidget*> entries = window.list_entries();
    return entries.isEmpty() ? nullptr : entries[0]->findChild<QPushButton*>();
}

} // namespace

QImage main_window_signed_in() {
    return shot({.registered = true, .signed_in = true, .history = true});
}

QImage main_window_signed_out() {
    return shot({.registered = true, .signed_in = false, .history = true});
}

QImage main_window_no_code() {
    return shot({.registered = false, .signed_in = false, .history = false});
}

QImage main_window_code_error() {
    Sample sample({.registered = true, .signed_in = false, .history = false});
    MainWindow& window = sample.window();
    // Sends key events as typing does, so the field's own input handling runs. Eight digits are
    // one short of the nine in a code.
    QTest::keyClicks(window.code_field(), QStringLiteral("12345678"));
    window.connect_button()->click();
    return grab(window);
}

// A dial whose connection never formed, the other side's network blocking UDP.
QImage main_window_no_route() {
    Sample sample({.registered = true, .signed_in = false, .history = false});
    MainWindow& window = sample.window();
    // No dial takes place: the text for the reason is put into the error line directly.
    window.show_error(viewer::reason_text(QStringLiteral("no_route"), rtc::RouteBlame::There));
    return grab(window);
}

QImage main_window_add_dialog() {
    return over_window([](MainWindow& window) -> QWidget* {
        if (QPushButton* add = add_link(window))
            add->click();
        // The dialog is read right after the click, so it must open without blocking. The text is
        // set once it is open; without a dialog the function returns null and the picture fails.
        if (window.open_dialog())
            window.open_dialog()->setTextValue(QStringLiteral("482 913 507"));
        return window.open_dialog();
    });
}

QImage main_window_rename_dialog() {
    return over_window([](MainWindow& window) -> QWidget* {
        for (QWidget* entry : window.list_entries())
            if (auto* row = qobject_cast<Row*>(entry)) {
                // Entries that are not a Row are passed over; the first Row's first button is
                // clicked and the loop stops, so one dialog opens.
                row->buttons().value(0)->click();
                break;
            }
        return window.open_dialog();
    });
}

QImage main_window_account_menu() {
    return over_window([](MainWindow& window) -> QWidget* {
        // click() returns after its slots have run, so the menu has to be up, and not block, by
        // the time open_menu() is read.
        window.account_button()->click();
        return window.open_menu();
    });
}

QImage main_window_more_menu() {
    return over_window([](MainWindow& window) -> QWidget* {
        window.more_button()->click();
        return window.open_menu();
    });
}

} // namespace shots

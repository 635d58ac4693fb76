// The main window as a user meets it, fed by a real device, account and registry talking to the
// real rendezvous service on loopback: what it shows, and which signal each click, key and dialog
// sends to the controller.

#include "ui/code_edit.h"
#include "ui/main_window.h"
#include "ui/models/codes.h"
#include "ui/row.h"
#include "ui/theme.h"

#include "app/appenv.h"
#include "app/vault.h"
#include "service/account.h"
#include "service/api.h"
#include "service/device.h"
#include "session/passwords.h"
#include "session/session.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

using testing_support::Rendezvous;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

// Bulgarian texts whatever this machine's language, and the program's style sheet, which draws
// the online border.
class Surroundings : public testing::Environment {
public:
    // Runs once before the first test. Members are built with the object, so XDG_CONFIG_HOME
    // already points into the temporary directory when the settings are opened and the language is
    // written there. The language has to be in place before a window exists, because the tests
    // compare against literal Bulgarian texts.
    void SetUp() override {
        appenv::init({});
        appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
        qApp->setStyleSheet(theme::stylesheet());
    }
    // Declared before `config`, whose initializer reads its path. Destruction runs the other way
    // round, so the variable is restored before the directory is deleted.
    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
};
// Registered during static initialisation, before the test program's main runs, and owned by
// GoogleTest from then on, so nothing here deletes it. Only SetUp needs the application object;
// the members must not rely on it.
const auto* const surroundings = testing::AddGlobalTestEnvironment(new Surroundings);

const QString EMAIL = QStringLiteral("ana@example.org");
const QString PASSWORD = QStringLiteral("correct horse battery");

// With push off, the device learns of changes by polling alone. All four poll intervals are 200
// ms, so the pace is the same whichever state the device is in, and waiting for two polls costs a
// fraction of a second.
DeviceTiming quick_timing() {
    DeviceTiming t;
    t.push = false;
    t.poll_idle_ms = t.poll_no_rt_ms = t.poll_push_down_ms = t.poll_busy_ms = 200;
    return t;
}

// The labels' texts of one list entry (a row, a section header, a text), top to bottom.
QStringList texts_of(QWidget* entry) {
    // findChildren leaves out the widget it is called on, so an entry that is itself a label or a
    // button is looked at separately. Empty texts of children are skipped, which keeps pictures
    // and icon buttons out of the comparison.
    QStringList texts;
    if (auto* label = qobject_cast<QLabel*>(entry))
        texts << label->text();
    for (QLabel* label : entry->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    if (auto* button = qobject_cast<QPushButton*>(entry))
        texts << button->text();
    for (QPushButton* button : entry->findChildren<QPushButton*>())
        if (!button->text().isEmpty())
            texts << button->text();
    return texts;
}

// Keeps the order of the list and leaves out headers and plain texts. The pointers hold only until
// the lists are rebuilt, so tests call this again after anything that may have changed them.
QList<Row*> rows_of(const MainWindow& window) {
    QList<Row*> rows;
    for (QWidget* entry : window.list_entries())
        if (auto* row = qobject_cast<Row*>(entry))
            rows << row;
    return rows;
}

// The entry whose texts include `text`, or null.
QWidget* entry_with(const MainWindow& window, const QString& text) {
    for (QWidget* entry : window.list_entries())
        if (texts_of(entry).contains(text))
            return entry;
    return nullptr;
}

// Sends a real mouse click, so the button must be one a user could press. The assertions end only
// this helper: a null or disabled button marks the test as failed, but the calling test goes on
// with its next line.
void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    QCoreApplication::processEvents(); // a layout shows the widgets added to it from the loop
    ASSERT_TRUE(button->isVisible() && button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
}

// The left edge of a row in the middle of its height, as painted.
QColor left_edge(Row* row) {
    // Samples one pixel, at x = 1 and half the height: an image 48 pixels high is read at (1, 24).
    // Staying away from the corners keeps a rounded or clipped edge from changing the answer.
    const QImage image = row->grab().toImage();
    return image.pixelColor(1, image.height() / 2);
}

// A world of one computer: the service, this device, its account and registry, and the window
// on top. Each test starts the parts it needs.
class MainWindowTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service->running()) << service->log().toStdString(); }
    // The window goes first because it works on the device, account and sessions, which are
    // members and still alive here. The vault entries are named after this service's address, so
    // they are removed while `base` and the device's code can still be read; a device that never
    // registered has no code and no entry to address.
    void TearDown() override {
        window.reset();
        // The password is reached through static calls, not through a member of this fixture, so
        // one left set would show up in the next test as a card button that says a password is
        // already there.
        Unattended::clear();
        if (!device.code().isEmpty())
            vault::remove(appenv::APP_ID + QStringLiteral("@") + base, device.code());
        vault::remove(appenv::APP_ID + QStringLiteral("-user@") + base, EMAIL);
    }

    // Builds the window over the fixture's parts in whatever state they are, so a test chooses
    // what the window first shows by what it starts beforehand. The reference stays valid until
    // TearDown or a second call, which replaces the window.
    MainWindow& open_window() {
        window = std::make_unique<MainWindow>(device, account, sessions);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }

    // Registered, and the service has heard from it.
    void start_device() {
        // The spy is attached before the start so that the first signal cannot be missed.
        QSignalSpy seen(&device, &Device::sessions_seen);
        device.start();
        ASSERT_TRUE(wait_for([&] { return seen.count() >= 1; }));
    }

    // Signed in as a user of that name; this device is linked to the account.
    void sign_in(const QString& name = QStringLiteral("Ана")) {
        service->admin(
            {QStringLiteral("user"), QStringLiteral("add"), EMAIL, QStringLiteral("--name"), name},
            PASSWORD.toUtf8() + "\n");
        // The login token is used once, to enter this machine as a device of the user. The refresh
        // token that comes back is what the account keeps. The link itself is made by the service,
        // so the wait is for the device to report a user.
        const LoginResult login = api.login(EMAIL, PASSWORD);
        ASSERT_FALSE(login.token.isEmpty());
        const QString refresh = api.register_user_device(login.token, "PC", device.machine());
        account.signed_in(EMAIL, refresh);
        ASSERT_TRUE(wait_for([&] { return device.user().has_value(); })) << "claimed";
        settle();
    }

    // The polls after a change have brought the device record as the service has it.
    void settle() {
        // One signal is not enough: it may belong to a poll that was already under way when the
        // change was made and so carry the old record. The second one comes from a poll that began
        // after the first had ended.
        QSignalSpy seen(&device, &Device::sessions_seen);
        ASSERT_TRUE(wait_for([&] { return seen.count() >= 2; }));
    }

    // Another computer, registered with its own client and online.
    std::unique_ptr<Api> other(const QString& name, QString* code, bool unattended = false) {
        // Uses a client of its own, so registering the second computer leaves the identity of this
        // device's client alone. The machine identifier is derived from the name, so two computers
        // in one test need different names. The single poll is what makes the service count the
        // computer as online.
        auto client = std::make_unique<Api>(base);
        *code = client->register_device(name, QStringLiteral("M-") + name)
                    .value(QStringLiteral("code"))
                    .toString();
        if (unattended)
            client->update_device(std::nullopt, true);
        client->poll(std::nullopt, 0);
        return client;
    }

    // Registered and signed in, with another computer saved as "Вкъщи".
    void sign_in_with_laptop() {
        start_device();
        sign_in();
        QString code;
        // The returned client is dropped at once. The test needs only the service's record of the
        // laptop and its code, not a computer that answers.
        other(QStringLiteral("Лаптоп"), &code);
        save(code, QStringLiteral("Вкъщи"), 1);
    }

    // `expected_count` is the size of the whole list afterwards, not the number added: saving a
    // second code passes 2. The account must be signed in. Adding is asynchronous, so an error
    // arrives in the callback and fails the test from there, while the wait watches for the
    // success.
    void save(const QString& code, const QString& alias, int expected_count) {
        account.add_contact(code, alias,
                            [](const ApiError& e) { ADD_FAILURE() << e.text().toStdString(); });
        ASSERT_TRUE(wait_for([&] { return account.contacts().size() == expected_count; }));
        // The device's polls bring the same list, after which the lists stay as they are.
        ASSERT_TRUE(wait_for([&] { return device.contacts() == account.contacts(); }));
    }

    // The order of these members matters. The address comes from the running service, the
    // environment variable from the address, and the client, device, account and sessions build on
    // one another. They are destroyed in reverse, so each part goes before what it refers to. The
    // service is held by pointer so that a test can stop it halfway.
    std::unique_ptr<Rendezvous> service =
        std::make_unique<Rendezvous>(QStringLiteral(VURN_RENDEZVOUS));
    const QString base = service->base_url();
    // The texts name the service the program talks to.
    ScopedEnv base_env{"QUORL_BASE_URL", base.toUtf8()};
    const QString host = appenv::service_host(base);
    Api api{base};
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    Device device{api, nullptr, quick_timing()};
    Account account{api, device};
    Sessions sessions{api, device};
    std::unique_ptr<MainWindow> window;
};

// --- The code field ---------------------------------------------------------------------------

TEST(CodeField, KeepsTheFirstNineDigitsGroupedByThree) {
    // A case starts from `before` with the caret at `caret`, then types or pastes; an empty text
    // means that step is skipped. `caret_after` counts the spaces of the grouped text too.
    struct Case {
        const char* what;
        QString before;
        int caret;
        QString typed;
        QString pasted;
        QString shown;
        int caret_after;
    };
    // In the first case the letters are dropped and the tenth digit, 0, no longer fits, leaving
    // 123456789, shown in 11 characters with the caret at the end. The long paste keeps eight
    // digits, those within its first 11 characters "98 76 54 32". In the last case a 4 typed after
    // "123" gives 123456; the caret belongs after the fourth digit, which is position 5 because
    // the group space comes before it.
    const Case cases[] = {
        {"typed_letters_and_a_tenth_digit", "", 0, "12ab34567890", "", "123 456 789", 11},
        {"pasted_with_dashes", "", 0, "", "123-456-789", "123 456 789", 11},
        {"pasted_over_nine_digits", "", 0, "", "98 76 54 32 10", "987 654 32", 10},
        {"short", "", 0, "1234", "", "123 4", 5},
        {"inserted_in_the_middle", "123 56", 3, "4", "", "123 456", 5},
    };
    for (const Case& c : cases) {
        CodeEdit field;
        EXPECT_EQ(field.placeholderText(), QStringLiteral("000 000 000"));
        // setText moves the caret to the end, so the position is set after it.
        field.setText(c.before);
        field.setCursorPosition(c.caret);
        if (!c.typed.isEmpty())
            QTest::keyClicks(&field, c.typed);
        if (!c.pasted.isEmpty()) {
            // Goes through the clipboard and the paste key, since text set by the program would
            // not take the path a user's paste takes.
            QGuiApplication::clipboard()->setText(c.pasted);
            QTest::keySequence(&field, QKeySequence::Paste);
        }
        EXPECT_EQ(field.text(), c.shown) << c.what;
        EXPECT_EQ(field.code(), models::digits(c.shown)) << c.what;
        EXPECT_EQ(field.cursorPosition(), c.caret_after) << c.what;
    }
}

// --- Connecting -------------------------------------------------------------------------------

TEST_F(MainWindowTest, ConnectChecksTheCodeBeforeAskingForIt) {
    // The device has to be registered first, or there would be no own code for the `own_code` case
    // to refuse.
    start_device();
    MainWindow& w = open_window();
    QSignalSpy asked(&w, &MainWindow::connect_requested);
    struct Case {
        const char* what;
        QString typed;
        bool enter;
        QString error; // empty: accepted
    };
    // The service hands out the code, so it can only be read at run time.
    const QString own = device.code();
    // Button and Enter are both tried with a short code and with a full one, as they are two ways
    // into the same check. The last case is typed with spaces, yet the signal must carry the bare
    // nine digits.
    const Case cases[] = {
        {"eight_digits_button", "12345678", false, "Кодът е 9 цифри."},
        {"eight_digits_enter", "12345678", true, "Кодът е 9 цифри."},
        {"empty", "", false, "Кодът е 9 цифри."},
        {"own_code", own, false, "Това е вашият собствен код."},
        {"nine_digits_button", "987654321", false, ""},
        {"nine_digits_enter", "987 654 321", true, ""},
    };
    for (const Case& c : cases) {
        // The line may still show an earlier error: a new attempt replaces or hides it.
        w.show_error(QStringLiteral("Старо"));
        w.code_field()->clear();
        QTest::keyClicks(w.code_field(), c.typed);
        // The spy lives across all the cases, so it is emptied to make the counts below belong to
        // this attempt alone.
        asked.clear();
        if (c.enter)
            QTest::keyClick(w.code_field(), Qt::Key_Return);
        else
            click(w.connect_button());
        if (c.error.isEmpty()) {
            // An assertion and not an expectation, because the next line reads the first recorded
            // signal and there may be none.
            ASSERT_EQ(asked.count(), 1) << c.what;
            EXPECT_EQ(asked[0][0].toString(), QStringLiteral("987654321")) << c.what;
            EXPECT_FALSE(w.connect_err()->isVisible()) << c.what;
        } else {
            EXPECT_EQ(asked.count(), 0) << c.what;
            EXPECT_TRUE(w.connect_err()->isVisible()) << c.what;
            EXPECT_EQ(w.connect_err()->text(), c.error) << c.what;
        }
    }
}

TEST_F(MainWindowTest, WhileDiallingTheButtonWaitsAndEnterDoesNothing) {
    // The device is never started here: the window takes its dialling state from set_dialing
    // alone.
    MainWindow& w = open_window();
    QSignalSpy asked(&w, &MainWindow::connect_requested);
    QTest::keyClicks(w.code_field(), "987654321");
    w.set_dialing(true);
    EXPECT_FALSE(w.connect_button()->isEnabled());
    EXPECT_EQ(w.connect_button()->text(), QStringLiteral("Набира…"));
    // Enter reaches the field and not the button, so a disabled button does not by itself stop it.
    // This checks that the second way is closed too.
    QTest::keyClick(w.code_field(), Qt::Key_Return);
    EXPECT_EQ(asked.count(), 0);
    w.set_dialing(false);
    EXPECT_EQ(w.connect_button()->text(), QStringLiteral("Свържи"));
    // The field kept its text while dialling, so the same key now sends the request. The spy was
    // still at zero, which makes the total exactly one.
    QTest::keyClick(w.code_field(), Qt::Key_Return);
    EXPECT_EQ(asked.count(), 1);
}

// --- This computer's card ---------------------------------------------------------------------

TEST_F(MainWindowTest, TheCardFollowsTheDeviceFromNoCodeToOnlineToOffline) {
    // Opened before the device starts, to catch the card while there is no code yet. From here on
    // the same window has to follow the device by itself; refresh is called only for the password.
    MainWindow& w = open_window();
    EXPECT_EQ(w.code_label()->text(), QStringLiteral("— — —"));
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Взема код от %1…").arg(host));
    EXPECT_FALSE(w.copy_button()->isEnabled()) << "nothing to copy yet";
    EXPECT_EQ(w.header_sub()->text(), QStringLiteral("Отдалечен достъп по код · без профил"));
    EXPECT_EQ(w.password_button()->text(), QStringLiteral("Парола без одобрение…"));

    start_device();
    ASSERT_EQ(device.code().size(), 9);
    EXPECT_EQ(w.code_label()->text(), models::pretty(device.code()));
    EXPECT_EQ(w.code_label()->accessibleDescription(), models::pretty(device.code()));
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("На линия като „%1“").arg(device.name()));

    // The controller refreshes after the password changed.
    Unattended::set_password(QStringLiteral("таен"));
    w.refresh();
    EXPECT_EQ(w.password_button()->text(), QStringLiteral("Парола: зададена"));

    // Stops the service for good. The device notices at a later poll that fails, hence the wait;
    // the code it was given must survive that.
    service.reset();
    ASSERT_TRUE(wait_for([&] { return device.offline(); }));
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Няма връзка със сървъра — опитва отново."));
    EXPECT_EQ(w.code_label()->text(), models::pretty(device.code())) << "the code stays";
}

TEST_F(MainWindowTest, CopyPutsTheBareCodeOnTheClipboardUntilTheNextRefresh) {
    start_device();
    // The copying itself needs no account. The sign-in is for the saved code added further down.
    sign_in();
    MainWindow& w = open_window();
    QGuiApplication::clipboard()->clear();
    click(w.copy_button());
    // The card shows the code in groups of three, while the clipboard gets the nine digits without
    // spaces.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), device.code());
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Кодът е копиран."));

    // New saved codes rebuild the lists only; the card keeps its note.
    QString other_code;
    const auto laptop = other(QStringLiteral("Лаптоп"), &other_code);
    // Attached before saving, so that the count below proves the lists were really announced as
    // changed while the note stayed.
    QSignalSpy lists(&account, &Account::contacts_changed);
    save(other_code, QStringLiteral("Вкъщи"), 1);
    ASSERT_TRUE(wait_for([&] { return rows_of(w).size() == 1; }));
    EXPECT_GE(lists.count(), 1);
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("Кодът е копиран."));

    // A full refresh writes the status line anew from the device's state, which is what ends the
    // note.
    w.refresh();
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("На линия като „%1“").arg(device.name()));
}

// --- Saved codes ------------------------------------------------------------------------------

TEST_F(MainWindowTest, SavedCodesAreRowsWithRenameRemoveAndConnect) {
    start_device();
    sign_in();
    MainWindow& w = open_window();
    EXPECT_EQ(w.header_sub()->text(), QStringLiteral("Профил: Ана"));
    ASSERT_NE(entry_with(w, QStringLiteral("ЗАПАЗЕНИ КОДОВЕ")), nullptr);
    EXPECT_NE(entry_with(w, QStringLiteral("Още няма запазени кодове. Добавете кода на компютър, "
                                           "към който се свързвате често.")),
              nullptr);

    QString office_code;
    const auto office = other(QStringLiteral("PC-1"), &office_code, true);
    QString nobody = QStringLiteral("100200300");
    // This code must belong to no computer, so that its row shows as offline and without a name.
    // The service has handed out just two codes here. Should one of them be 100200300, the next
    // number is used instead.
    if (nobody == office_code || nobody == device.code())
        nobody = QStringLiteral("100200301");
    save(office_code, QStringLiteral("Офис"), 1);
    save(nobody, QString(), 2);
    ASSERT_TRUE(wait_for([&] { return rows_of(w).size() == 2; }));
    EXPECT_EQ(entry_with(w, QStringLiteral("Още няма запазени кодове. Добавете кода на компютър, "
                                           "към който се свързвате често.")),
              nullptr);

    struct Expected {
        QString title;
        QString sub;
        bool online;
    };
    // A saved name becomes the title, with the code, the computer's own name, its state and the
    // password note below. Without a name the code serves as title, and for a code nobody has
    // registered the second line holds only the code and the state.
    const Expected expected[] = {
        {"Офис", models::pretty(office_code) + " · PC-1 · на линия · с парола", true},
        {models::pretty(nobody), models::pretty(nobody) + " · не е на линия", false},
    };
    const QList<Row*> rows = rows_of(w);
    const QColor green(theme::SUCCESS);
    for (int i = 0; i < 2; ++i) {
        Row* row = rows[i];
        const Expected& e = expected[i];
        EXPECT_EQ(row->title()->text(), e.title);
        EXPECT_EQ(row->sub()->text(), e.sub);
        EXPECT_EQ(row->property("online").toString(), e.online ? "true" : "false");
        // The property alone would not prove that the style sheet reacts to it, so the painted
        // border is compared as well: green for the online row, any other colour for the offline
        // one.
        EXPECT_EQ(left_edge(row) == green, e.online) << e.title.toStdString();
        ASSERT_EQ(row->buttons().size(), 3);
        EXPECT_EQ(row->buttons()[0]->objectName(), QStringLiteral("Icon"));
        EXPECT_EQ(row->buttons()[1]->objectName(), QStringLiteral("Icon"));
        EXPECT_EQ(row->buttons()[2]->text(), QStringLiteral("Свържи"));
        EXPECT_EQ(row->buttons()[2]->objectName() == QStringLiteral("Primary"), e.online)
            << "the connect button stands out for a computer that is online";
    }

    // Rename and remove name the contact by the service's id, while connecting uses the code. The
    // first contact is the office, saved first.
    const qint64 office_id = account.contacts()[0].toObject().value("id").toInteger();
    QSignalSpy asked(&w, &MainWindow::connect_requested);
    click(rows_of(w)[0]->buttons()[2]);
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked[0][0].toString(), office_code);

    // Rename: a dialog prefilled with the alias; the name comes trimmed.
    QSignalSpy renamed(&w, &MainWindow::rename_contact_requested);
    // The buttons stand in the order rename, remove, connect. The click returns with the dialog
    // still open, which is why the test can fill it in from the next lines.
    click(rows_of(w)[0]->buttons()[0]);
    QInputDialog* dialog = w.open_dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Име на контакта"));
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Име:"));
    EXPECT_EQ(dialog->textValue(), QStringLiteral("Офис"));
    dialog->setTextValue(QStringLiteral("  Вкъщи "));
    dialog->accept();
    ASSERT_EQ(renamed.count(), 1);
    EXPECT_EQ(renamed[0][0].toLongLong(), office_id);
    EXPECT_EQ(renamed[0][1].toString(), QStringLiteral("Вкъщи"));

    // Remove goes at once, without a question, even when the controller rebuilds the lists
    // from inside the click.
    QSignalSpy removed(&w, &MainWindow::remove_contact_requested);
    // The slot runs directly inside the signal, so the row is replaced while its own button is
    // still handling the click. Deleting the row on the spot would destroy the button under its
    // running handler. The QPointer below shows when the row really goes.
    QObject::connect(&w, &MainWindow::remove_contact_requested, &w, &MainWindow::refresh_lists);
    QPointer<Row> gone = rows_of(w)[0];
    click(gone->buttons()[1]);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][0].toLongLong(), office_id);
    // The closed rename dialog may still be the one returned here, so a hidden dialog counts as
    // none.
    EXPECT_TRUE(w.open_dialog() == nullptr || !w.open_dialog()->isVisible());
    // No event loop is running in the test, so deferred deletions are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull()) << "the old row is disposed of once the click is over";
    // The row count stays at two because the window only announces the wish. Nothing in this test
    // takes the contact out of the account.
    EXPECT_EQ(rows_of(w).size(), 2) << "the rebuilt list";
}

TEST_F(MainWindowTest, AddingASavedCodeAsksForTheCodeThenTheName) {
    start_device();
    sign_in();
    MainWindow& w = open_window();
    QSignalSpy added(&w, &MainWindow::add_contact_requested);
    struct Case {
        const char* what;
        QString code; // empty: the first dialog is cancelled
        bool second;  // the name dialog follows
        QString name; // empty with `named` false: the second dialog is cancelled
        bool named;
        QStringList emitted; // code, name; empty: nothing
    };
    const Case cases[] = {
        {"eight_digits", "123-456-78", false, "", false, {}},
        {"cancel_first", "", false, "", false, {}},
        {"named", "123 456 789", true, "  Вкъщи ", true, {"123456789", "Вкъщи"}},
        {"unnamed", "123456789", true, "", true, {"123456789", ""}},
        {"cancel_second", "123456789", true, "", false, {}},
    };
    for (const Case& c : cases) {
        // A refused code from the case before leaves its error on the line, which would spoil the
        // check at the end of this case.
        w.hide_error();
        added.clear();
        click(qobject_cast<QPushButton*>(
            entry_with(w, QStringLiteral("+ Добави"))->findChild<QPushButton*>()));
        QInputDialog* first = w.open_dialog();
        ASSERT_NE(first, nullptr) << c.what;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(first)) << c.what;
        EXPECT_EQ(first->windowTitle(), QStringLiteral("Запази код"));
        EXPECT_EQ(first->labelText(), QStringLiteral("Код (9 цифри):"));
        if (c.code.isEmpty()) {
            first->reject();
        } else {
            first->setTextValue(c.code);
            first->accept();
        }
        // After the first dialog closes, the window may still return it. A name dialog therefore
        // counts only if it is a different object and visible.
        QInputDialog* second = w.open_dialog();
        const bool asked_name = second && second != first && second->isVisible();
        ASSERT_EQ(asked_name, c.second) << c.what;
        if (asked_name) {
            EXPECT_EQ(second->windowTitle(), QStringLiteral("Запази код"));
            EXPECT_EQ(second->labelText(), QStringLiteral("Име (по желание):"));
            if (c.named) {
                second->setTextValue(c.name);
                second->accept();
            } else {
                second->reject();
            }
        }
        if (c.emitted.isEmpty()) {
            EXPECT_EQ(added.count(), 0) << c.what;
        } else {
            ASSERT_EQ(added.count(), 1) << c.what;
            EXPECT_EQ(added[0][0].toString(), c.emitted[0]) << c.what;
            EXPECT_EQ(added[0][1].toString(), c.emitted[1]) << c.what;
        }
        // Only a code that was entered and then not followed by the name dialog is an error. For
        // `eight_digits` that is true; `cancel_first` has no code and `cancel_second` got as far
        // as the name, so cancelling never shows an error.
        const bool refused = !c.code.isEmpty() && !c.second;
        EXPECT_EQ(w.connect_err()->isVisible(), refused) << c.what;
        if (refused) {
            EXPECT_EQ(w.connect_err()->text(), QStringLiteral("Кодът е 9 цифри."));
        }
        // Lets the finished dialogs be deleted now, so that the next case does not meet them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(MainWindowTest, SigningOutRemovesTheSavedCodesAndInvitesToSignIn) {
    sign_in_with_laptop();
    MainWindow& w = open_window();
    ASSERT_NE(entry_with(w, QStringLiteral("ЗАПАЗЕНИ КОДОВЕ")), nullptr);
    EXPECT_EQ(rows_of(w).size(), 1);
    EXPECT_EQ(entry_with(w, QStringLiteral("Вход в Quorl")), nullptr);

    // The window must react twice: at once to the account, and again when the polls bring a device
    // record without a user. The checks are repeated after that, because a late record could put
    // the old list back.
    account.logout();
    EXPECT_EQ(entry_with(w, QStringLiteral("ЗАПАЗЕНИ КОДОВЕ")), nullptr) << "at once";
    // The unlinking changes the device record once more, and with it the lists.
    ASSERT_TRUE(wait_for([&] { return !device.user().has_value(); }));
    settle();
    EXPECT_EQ(entry_with(w, QStringLiteral("ЗАПАЗЕНИ КОДОВЕ")), nullptr);
    EXPECT_TRUE(rows_of(w).isEmpty());
    EXPECT_EQ(w.header_sub()->text(), QStringLiteral("Отдалечен достъп по код · без профил"));
    const QList<QWidget*> entries = w.list_entries();
    // Exactly the invitation and the button remain. The button is an entry of its own, so the cast
    // below gives null, and the click fails, if anything else stands there.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(texts_of(entries[0]),
              QStringList{QStringLiteral("С профил в Quorl (безплатен) пазите кодовете с имена и "
                                         "виждате устройствата си в %1.")
                              .arg(host)});
    QSignalSpy login(&w, &MainWindow::login_requested);
    click(qobject_cast<QPushButton*>(entries[1]));
    EXPECT_EQ(login.count(), 1);
}

// --- Recent connections -----------------------------------------------------------------------

TEST_F(MainWindowTest, FinishedSessionsAreListedNewestFirstWithRedialForOutgoingOnes) {
    start_device();
    MainWindow& w = open_window();
    EXPECT_EQ(entry_with(w, QStringLiteral("ПОСЛЕДНИ ВРЪЗКИ")), nullptr) << "no history yet";
    QString laptop_code;
    const auto laptop = other(QStringLiteral("Лаптоп"), &laptop_code);

    // This computer dials the laptop and gives up; then the laptop dials and is refused here.
    QPointer<ViewerSession> outgoing;
    // A QPointer is used because the session may be deleted once it has ended; the pointer then
    // turns null instead of dangling.
    QObject::connect(&sessions, &Sessions::outgoing, [&](ViewerSession* s) { outgoing = s; });
    sessions.dial(laptop_code, {},
                  [](const ApiError& e) { ADD_FAILURE() << e.text().toStdString(); });
    ASSERT_TRUE(wait_for([&] { return !outgoing.isNull(); }));
    // Ended before the laptop answers, so the session never connected and its row has no duration.
    outgoing->end(QStringLiteral("closed_by_viewer"));
    ASSERT_TRUE(wait_for([&] { return rows_of(w).size() == 1; }));

    // Connected before the laptop dials, so the incoming session cannot slip past. The refusal
    // happens as soon as approval is asked for.
    QObject::connect(&sessions, &Sessions::incoming, [](HostSession* s) {
        QObject::connect(s, &HostSession::ask_approval, s, [s] { s->reject(); });
    });
    laptop->dial(device.code());
    ASSERT_TRUE(wait_for([&] { return rows_of(w).size() == 2; }, std::chrono::seconds(20)));

    ASSERT_NE(entry_with(w, QStringLiteral("ПОСЛЕДНИ ВРЪЗКИ")), nullptr);
    const QList<Row*> rows = rows_of(w);
    // Two pairs of digits with a dot, a space, then the time, such as "05.03 14:07". The anchors
    // reject anything before or after it.
    const QRegularExpression when(QStringLiteral(R"(^\d\d\.\d\d \d\d:\d\d$)"));
    struct Expected {
        QString direction;
        bool redial;
    };
    // The laptop's call came second and so stands first. Only the call made from here offers to
    // dial again.
    const Expected expected[] = {{"към мен", false}, {"от мен", true}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i]->title()->text(), QStringLiteral("Лаптоп"));
        // A session that had connected would add its duration as a third part, so two parts show
        // that neither did.
        const QStringList parts = rows[i]->sub()->text().split(QStringLiteral(" · "));
        ASSERT_EQ(parts.size(), 2) << rows[i]->sub()->text().toStdString() << ": no duration";
        EXPECT_EQ(parts[0], expected[i].direction);
        EXPECT_TRUE(when.match(parts[1]).hasMatch()) << parts[1].toStdString();
        EXPECT_EQ(rows[i]->property("online").toString(), QStringLiteral("false"));
        EXPECT_EQ(rows[i]->buttons().size(), expected[i].redial ? 1 : 0);
    }
    QSignalSpy asked(&w, &MainWindow::connect_requested);
    EXPECT_EQ(rows[1]->buttons()[0]->text(), QStringLiteral("Пак"));
    click(rows_of(w)[1]->buttons()[0]);
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked[0][0].toString(), laptop_code);
}

// --- Menus ------------------------------------------------------------------------------------

// Records the addresses the window asks the desktop to open.
class Browser : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // setUrlHandler finds this slot by its name at run time, which is why the class needs Q_OBJECT
    // and the moc include at the end.
    void open(const QUrl& url) { opened << url; }
};

TEST_F(MainWindowTest, MenuEntriesAnnounceTheirActions) {
    start_device();
    sign_in();
    MainWindow& w = open_window();
    Browser browser;
    // Takes over addresses with the http scheme, which the loopback service uses, so no real
    // browser starts and the address can be compared.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");

    struct Case {
        const char* what;
        bool signed_in;
        bool account_menu; // else the more menu
        QString entry;
        // Null for the entry that opens a web page; that case is checked through `browser` instead
        // of a spy.
        void (MainWindow::*signal)();
    };
    // The signed-out case comes last because the loop signs out and never in again. Choosing the
    // logout entry does not sign out either: it only emits a signal that nothing here is connected
    // to.
    const Case cases[] = {
        {"logout", true, true, "Изход от профила", &MainWindow::logout_requested},
        {"web_page", true, true, "Отвори Vurn в " + host, nullptr},
        {"settings", true, false, "Настройки…", &MainWindow::settings_requested},
        {"password", true, false, "Парола за достъп без одобрение…",
         &MainWindow::password_requested},
        {"about", true, false, "За програмата", &MainWindow::about_requested},
        {"login", false, true, "Вход в Quorl", &MainWindow::login_requested},
    };
    // The empty text is the separator, which is an action in the menu's list like the others.
    const QStringList signed_in_entries{"Ана", "Отвори Vurn в " + host, "", "Изход от профила"};
    const QStringList more_entries{"Настройки…", "Парола за достъп без одобрение…", "",
                                   "За програмата"};
    for (const Case& c : cases) {
        if (!c.signed_in && account.logged_in())
            account.logout();
        click(c.account_menu ? w.account_button() : w.more_button());
        // The menu is open when the click returns, so its entries can be read and one of them
        // clicked.
        QMenu* menu = w.open_menu();
        ASSERT_NE(menu, nullptr) << c.what;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu)) << c.what;
        QStringList entries;
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            entries << action->text();
            if (action->text() == c.entry)
                chosen = action;
        }
        if (c.account_menu && c.signed_in) {
            EXPECT_EQ(entries, signed_in_entries);
            EXPECT_FALSE(menu->actions()[0]->isEnabled()) << "the account's name is no action";
        } else if (!c.account_menu) {
            EXPECT_EQ(entries, more_entries);
        } else {
            EXPECT_EQ(entries, QStringList{"Вход в Quorl"});
        }
        ASSERT_NE(chosen, nullptr) << c.what;
        std::unique_ptr<QSignalSpy> spy;
        if (c.signal)
            spy = std::make_unique<QSignalSpy>(&w, c.signal);
        // Clicks the middle of the entry's own rectangle, so the choice goes through the menu's
        // mouse handling instead of triggering the action directly.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
        EXPECT_FALSE(menu->isVisible()) << c.what;
        if (spy)
            EXPECT_EQ(spy->count(), 1) << c.what;
        else
            EXPECT_EQ(browser.opened, QList<QUrl>{QUrl(base + "/app/vurn")}) << c.what;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

    QSignalSpy password(&w, &MainWindow::password_requested);
    click(w.password_button());
    EXPECT_EQ(password.count(), 1) << "the card's button asks for the same dialog";
}

// --- The window as a whole --------------------------------------------------------------------

TEST_F(MainWindowTest, ClosingHidesTheWindowWithItsState) {
    start_device();
    MainWindow& w = open_window();
    // Five digits are enough to show that an unfinished code survives, and they come back grouped
    // as "987 65".
    QTest::keyClicks(w.code_field(), "98765");
    w.show_error(QStringLiteral("Другата страна отказа."));
    // close() returns false when the window ignores the close event. The window must be hidden all
    // the same, with the object and its contents kept.
    EXPECT_FALSE(w.close()) << "the close is refused";
    EXPECT_FALSE(w.isVisible());
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.code_field()->text(), QStringLiteral("987 65"));
    EXPECT_EQ(w.code_label()->text(), models::pretty(device.code()));
    EXPECT_TRUE(w.connect_err()->isVisible());
}

TEST_F(MainWindowTest, NamesFromOutsideAreShownAsTheirCharacters) {
    // Without an explicit plain format a label guesses from the text and would draw this as a bold
    // x. It is used for the user, this device and the other computer, so that it reaches the
    // header, the card and a row.
    const QString markup = QStringLiteral("<b>x</b>");
    start_device();
    sign_in(markup);
    QSignalSpy changed(&device, &Device::changed);
    bool renamed = false;
    device.rename(markup, [&] { renamed = true; });
    // The callback tells that the rename was accepted. The polls after it then bring the new name
    // back in the device record.
    ASSERT_TRUE(wait_for([&] { return renamed; }));
    settle();
    QString other_code;
    const auto laptop = other(markup, &other_code);
    // Saved without a name, so the title falls back to the computer's own name, which is the
    // markup.
    save(other_code, QString(), 1);

    MainWindow& w = open_window();
    EXPECT_EQ(w.status_label()->text(), QStringLiteral("На линия като „<b>x</b>“"));
    EXPECT_EQ(w.header_sub()->text(), QStringLiteral("Профил: <b>x</b>"));
    ASSERT_EQ(rows_of(w).size(), 1);
    EXPECT_EQ(rows_of(w)[0]->title()->text(), markup);
    // Goes over every label in the window, so one added later without a plain format fails here as
    // well.
    for (QLabel* label : w.findChildren<QLabel*>()) {
        // The pictures have no text.
        EXPECT_TRUE(label->text().isEmpty() || label->textFormat() == Qt::PlainText)
            << label->text().toStdString();
    }
    // Drawn as eight characters: as wide as the literal text, not as one bold letter.
    QLabel* title = rows_of(w)[0]->title();
    EXPECT_GE(title->sizeHint().width(), title->fontMetrics().horizontalAdvance(markup));
}

TEST_F(MainWindowTest, EveryControlHasANameForScreenReaders) {
    // A saved code is needed so that a row with its three buttons is among the controls checked.
    sign_in_with_laptop();
    MainWindow& w = open_window();
    EXPECT_EQ(w.objectName(), QStringLiteral("Window"));
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_EQ(w.windowTitle(), appenv::APP_NAME);
    int controls = 0;
    for (QWidget* widget : w.findChildren<QWidget*>()) {
        // Hidden controls are left out; of the rest, buttons and text fields must each have a
        // name.
        if (!widget->isVisible() ||
            !(qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget)))
            continue;
        ++controls;
        EXPECT_FALSE(widget->accessibleName().isEmpty())
            << widget->metaObject()->className() << " " << widget->objectName().toStdString();
    }
    // Guards the loop itself: if it found next to nothing, the checks inside would pass without
    // proving anything.
    EXPECT_GE(controls, 10) << "header, card, field, connect, add link, the row's three";
    EXPECT_EQ(w.code_label()->accessibleName(), QStringLiteral("Код на този компютър"));
    EXPECT_EQ(w.code_label()->accessibleDescription(), models::pretty(device.code()));
}

} // namespace

#include "test_main_window.moc"

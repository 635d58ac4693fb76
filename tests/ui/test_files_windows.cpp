// The host's file windows on a real host and viewer session meeting over loopback peers: the
// question answered, refused or left to run out as the sender sees it, drops and requests on the
// host's window, and what the window keeps when the session ends. The host grabs this process's
// own X server.

#include "ui/files/host_files.h"
#include "ui/files/transfer_list.h"

#include "app/i18n.h"
#include "host/private_x.h"
#include "session/session_fixture.h"
#include "transfer/naming.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace session_testing;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

// Registered during static initialization, so it is set up before the first test runs. Googletest
// owns and deletes the object; the pointer only gives the call a place to happen.
const auto* const no_stun = testing::AddGlobalTestEnvironment(new testing_support::NoStun);

// Given to HostFiles as the other side's name and expected back in the notice, the send button's
// caption and the chooser's title.
const QString WHO = QStringLiteral("Гледащ");

// Searches all descendants and returns the first exact match on the caption, so the text has to go
// through i18n::tr with the same arguments the window used. Null when nothing matches.
QPushButton* button(const QWidget& parent, const QString& text) {
    for (QPushButton* b : parent.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// An approved session with files ready on both sides; the host's files go through HostFiles with
// a question that runs out in two seconds, the viewer's snapshots into a list as its window has.
class HostFilesOnASession : public testing::Test {
protected:
    // Everything is wired before either session starts, so no early signal is missed. The relay
    // takes both sessions as raw pointers and is therefore built after them.
    void SetUp() override {
        ASSERT_NE(testing_support::private_x, nullptr);
        SessionOptions host_options = fast_options();
        host_options.files.save_dir = [] { return files::downloads_dir(); };
        SessionOptions viewer_options = fast_options();
        // The two ends save to different directories under tmp, so a file the host received cannot
        // be confused with one the viewer saved. The viewer's path is computed here once; the
        // host's is looked up on each call.
        viewer_options.files.save_dir = [dir = tmp.filePath("viewer")] { return dir; };
        host = std::make_unique<HostSession>(host_side.api, host_side.device, record(7, "host"),
                                             host_options);
        viewer = std::make_unique<ViewerSession>(viewer_side.api, viewer_side.device,
                                                 record(7, "viewer"), QString(), viewer_options);
        relay = std::make_unique<Relay>(service, host.get(), viewer.get());
        // Queued, so approve() runs from the event loop after the signal's emission has returned
        // and does not re-enter the session in the middle of it.
        QObject::connect(
            host.get(), &HostSession::ask_approval, host.get(), [this] { host->approve(false); },
            Qt::QueuedConnection);
        QObject::connect(viewer.get(), &SessionBase::file_changed, &viewer_list,
                         &TransferList::update_snap);
        // 40 times 50 ms gives the two seconds a question stays open. That is well below the 20 s
        // the tests wait for an outcome.
        host_files = std::make_unique<HostFiles>(
            host.get(), WHO,
            [this](const QString& text, const QString& path) { notices.emplace_back(text, path); },
            nullptr, QuestionTiming{40, 50});
        viewer->start();
        host->start();
        // The test bodies send and request straight away, so both ends must have files ready
        // first. On failure both states are printed, which shows the side that got stuck.
        ASSERT_TRUE(wait_for([&] { return host->files_ready() && viewer->files_ready(); }, 30s))
            << to_string(host->state()).toStdString() << " "
            << to_string(viewer->state()).toStdString();
    }
    // Googletest calls this even when an assertion in SetUp failed, so either session may still be
    // null here.
    void TearDown() override {
        for (SessionBase* s :
             {static_cast<SessionBase*>(host.get()), static_cast<SessionBase*>(viewer.get())})
            if (s && !s->has_ended())
                s->end();
        // HostFiles and the relay hold raw pointers to the sessions and go before them. The
        // explicit reset also matters because notices, which the HostFiles callback appends to, is
        // declared later and would otherwise be destroyed first.
        host_files.reset();
        relay.reset();
        host.reset();
        viewer.reset();
    }

    QString write_file(const QString& name, const QByteArray& data) {
        return testing_support::write_file(tmp.filePath(name), data);
    }
    // The viewer's last word on one of its transfers.
    const models::TransferView* sent(qint64 id) const {
        // An id the list has not seen yet gives a negative row, returned as null so that a wait
        // can poll before the first snapshot arrives.
        const int row = viewer_list.transfers().row_of(id);
        return row < 0 ? nullptr : &viewer_list.transfers().at(row);
    }
    bool sent_ended(qint64 id) const { return sent(id) && sent(id)->finished(); }
    // Drags `urls` over the window and lets go; whether the window took the drag.
    bool drop(const QList<QUrl>& urls, const QString& text = {}) {
        // Both events only borrow this object. It can live on the stack because sendEvent delivers
        // them before returning.
        QMimeData data;
        if (!urls.isEmpty())
            data.setUrls(urls);
        if (!text.isEmpty())
            data.setText(text);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(window(), &enter);
        if (!enter.isAccepted())
            return false;
        // Reached only if the window accepted the drag, as on a desktop, where a refused drag
        // never becomes a drop. True therefore says the drop was delivered, not that anything was
        // sent.
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window(), &event);
        return true;
    }
    HostFilesWindow* window() const { return host_files->window(); }
    QFrame* request_panel() const {
        return window()->findChild<QFrame*>(QStringLiteral("Request"));
    }
    // Found by object name, like the request panel; renaming the widget in the window makes this
    // null.
    QLabel* error_label() const { return window()->findChild<QLabel*>(QStringLiteral("Error")); }

    // Declaration order matters: the environment overrides below read tmp's path, and they must be
    // in force before the service, the sides and the sessions are built. Destruction runs in
    // reverse, so the directory goes last.
    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
    ScopedEnv downloads{"XDG_DOWNLOAD_DIR", tmp.filePath("downloads").toUtf8()};
    // Each process has its own secret-store service name.
    ScopedEnv url{
        "QUORL_BASE_URL",
        QStringLiteral("http://127.0.0.1:%1/").arg(QCoreApplication::applicationPid()).toUtf8()};
    FakeService service;
    Side host_side{service, "host-token"};
    Side viewer_side{service, "viewer-token"};
    std::unique_ptr<HostSession> host;
    std::unique_ptr<ViewerSession> viewer;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<HostFiles> host_files;
    TransferList viewer_list;
    std::vector<std::pair<QString, QString>> notices;
};

// All five answers run in one session, so ids and rows pile up from case to case, and the checks
// after the loop depend on the order of the table.
TEST_F(HostFilesOnASession, EachAnswerToTheQuestionReachesTheSender) {
    enum class Answer { Refuse, CloseButton, Nothing, SenderCancels, Accept };
    struct Case {
        const char* what;
        Answer answer;
        QString state;  // the viewer's
        // Never compared directly: it goes through files::reason_text, and an empty text there
        // means the row should show the sent size instead.
        QString reason; // the viewer's
    };
    // With ids 1, 3, 5, 7 and 9, the timeout is id 5, the withdrawn offer is the host's row 3 and
    // the accepted one is row 4. Reordering the cases breaks those later checks.
    const Case cases[] = {
        {"refused", Answer::Refuse, "rejected", "declined"},
        {"closed_by_the_window_frame", Answer::CloseButton, "rejected", "declined"},
        {"unanswered_until_the_countdown_ran_out", Answer::Nothing, "rejected", "timeout"},
        {"withdrawn_by_the_sender", Answer::SenderCancels, "cancelled", "by_me"},
        {"accepted", Answer::Accept, "done", ""},
    };
    EXPECT_FALSE(window()->isVisible()) << "nothing has arrived yet";
    qint64 id = 1; // the viewer numbers its own transfers 1, 3, 5, ...
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray data = QByteArray(c.what) + " · данни";
        const QString name = QString::fromLatin1(c.what) + QStringLiteral(".txt");
        ASSERT_TRUE(viewer->send_files({write_file(name, data)}).isEmpty());
        ASSERT_TRUE(wait_for([&] { return host_files->asker()->question(id) != nullptr; }, 20s));
        // A QPointer becomes null when the dialog is deleted, which is how the test sees it go; a
        // plain pointer would dangle.
        QPointer<IncomingFileDialog> question = host_files->asker()->question(id);
        EXPECT_TRUE(question->isVisible());
        switch (c.answer) {
        case Answer::Refuse:
            button(*question, i18n::tr("Откажи"))->click();
            break;
        case Answer::CloseButton:
            question->close();
            break;
        // The wait below simply outlasts the countdown.
        case Answer::Nothing:
            break;
        case Answer::SenderCancels:
            // Nobody touches the host's dialog here, so it has to close because of the sender's
            // message.
            viewer->files()->cancel(id);
            break;
        case Answer::Accept:
            button(*question, i18n::tr("Приеми"))->click();
            break;
        }
        ASSERT_TRUE(wait_for([&] { return sent_ended(id); }, 20s));
        EXPECT_EQ(sent(id)->state, c.state);
        // The size is counted in bytes, not letters: "accepted · данни" is 8 + 4 + 10 = 22 bytes
        // in UTF-8.
        EXPECT_EQ(sent(id)->info,
                  files::reason_text(c.state, c.reason).isEmpty()
                      ? i18n::tr("Изпратен · {size}", {{"size", files::human_size(data.size())}})
                      : files::reason_text(c.state, c.reason));
        EXPECT_TRUE(wait_for([&] {
            // Outside an event loop of its own the test hands deferred deletions on itself.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return question.isNull();
        })) << "the question closed and went";
        EXPECT_EQ(host_files->asker()->question(id), nullptr);
        id += 2;
    }
    // The timed-out question is what the sender reads as "no answer".
    EXPECT_EQ(sent(5)->info, i18n::tr("Няма отговор за файла."));

    // Only the accepted file arrived: it showed the window and brought its notice.
    EXPECT_TRUE(window()->isVisible());
    ASSERT_EQ(notices.size(), 1u);
    const QString saved = files::downloads_dir() + QStringLiteral("/accepted.txt");
    EXPECT_EQ(notices[0].first, i18n::tr("Получен файл „{file}“ от {name} — Отвори папката",
                                         {{"file", "accepted.txt"}, {"name", WHO}}));
    EXPECT_EQ(notices[0].second, saved);
    EXPECT_EQ(testing_support::read_text(saved), QStringLiteral("accepted · данни"));
    const models::Transfers& got = window()->transfers()->transfers();
    ASSERT_EQ(got.size(), 5) << "the host's window lists every offer";
    EXPECT_EQ(got.at(4).action, models::RowAction::OpenFolder);
    EXPECT_EQ(got.at(3).state, QStringLiteral("cancelled"));
}

TEST_F(HostFilesOnASession, DropsSendOnlyFilesAndAFolderShowsItsError) {
    // The text looks like a path, but without a URL list the drag is already refused on entering.
    EXPECT_FALSE(drop({}, QStringLiteral("/etc/hosts"))) << "a drag without addresses";
    ASSERT_TRUE(QDir().mkpath(tmp.filePath("снимки")));
    // The folder's drag is accepted, since it carries an address; the refusal comes only on the
    // drop, as an error. isHidden() reads the label's own flag, while isVisible() would also be
    // false in a window not yet shown.
    ASSERT_TRUE(drop({QUrl::fromLocalFile(tmp.filePath("снимки"))}));
    EXPECT_FALSE(error_label()->isHidden());
    EXPECT_EQ(error_label()->text(),
              i18n::tr("{name}: само файлове, не папки.", {{"name", "снимки"}}));

    // A spy records only what is emitted after its creation, so it is set up before the drop.
    QSignalSpy offers(viewer.get(), &SessionBase::file_offer);
    ASSERT_TRUE(drop({QUrl(QStringLiteral("https://example.invalid/x.txt")),
                      QUrl::fromLocalFile(write_file("бележка.txt", "здравей"))}));
    EXPECT_TRUE(error_label()->isHidden()) << "a send that works clears the error";
    ASSERT_TRUE(wait_for([&] { return offers.count() == 1; }, 20s));
    EXPECT_EQ(offers.at(0).at(0).toJsonObject().value("name").toString(),
              QStringLiteral("бележка.txt"));
    ASSERT_EQ(window()->transfers()->transfers().size(), 1) << "the web address was skipped";

    // The row's "Отказ" cancels the transfer on the session's engine, and the viewer hears of it.
    QSignalSpy viewer_changes(viewer.get(), &SessionBase::file_changed);
    // The same row object is read again after the cancel, so the list must update rows in place
    // rather than rebuild them.
    auto* row = window()->transfers()->findChild<TransferRow*>();
    ASSERT_NE(row, nullptr);
    button(*row, i18n::tr("Отказ"))->click();
    ASSERT_TRUE(wait_for([&] { return row->view().state == QLatin1String("cancelled"); }));
    EXPECT_EQ(row->view().info, i18n::tr("Отказахте."));
    // The same cancel seen from the other end: the host's row says it cancelled, the viewer's
    // reason is "by_peer". The last change is checked because others may come before it.
    ASSERT_TRUE(wait_for([&] {
        return !viewer_changes.isEmpty() &&
               viewer_changes.last().at(0).toJsonObject().value("reason") == "by_peer";
    }));
}

TEST_F(HostFilesOnASession, DecliningARequestHidesItAndTellsTheViewer) {
    QSignalSpy declined(viewer.get(), &SessionBase::file_request_declined);
    EXPECT_TRUE(request_panel()->isHidden());
    viewer->request_file();
    ASSERT_TRUE(wait_for([&] { return window()->isVisible() && !request_panel()->isHidden(); }));
    QPushButton* refuse = button(*request_panel(), i18n::tr("Откажи"));
    ASSERT_NE(refuse, nullptr);
    EXPECT_EQ(refuse->accessibleName(), refuse->text());
    // The panel must hide within the click itself, without waiting for the viewer, whose signal
    // arrives later over the connection.
    refuse->click();
    EXPECT_TRUE(request_panel()->isHidden());
    ASSERT_TRUE(wait_for([&] { return declined.count() == 1; }));
}

TEST_F(HostFilesOnASession, ChoosingAFileAnswersTheRequestAndNothingElse) {
    QSignalSpy declined(viewer.get(), &SessionBase::file_request_declined);
    QSignalSpy offers(viewer.get(), &SessionBase::file_offer);
    viewer->request_file();
    ASSERT_TRUE(wait_for([&] { return !request_panel()->isHidden(); }));
    button(*request_panel(), i18n::tr("Избери файл…"))->click();
    // Found right after the click, so the chooser has to open without blocking; a nested exec()
    // would keep click() from returning.
    auto* chooser = window()->findChild<QFileDialog*>();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->windowTitle(), i18n::tr("Изпрати файл на {name}", {{"name", WHO}}));
    EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFiles);
    chooser->selectFile(write_file("поискан.pdf", "%PDF"));
    // QFileDialog overrides accept() as protected, while QDialog declares it public. The cast
    // makes the call compile, and virtual dispatch still runs the file dialog's version.
    static_cast<QDialog*>(chooser)->accept(); // as its "Open" button does
    EXPECT_TRUE(request_panel()->isHidden());
    ASSERT_TRUE(wait_for([&] { return offers.count() == 1; }, 20s));
    EXPECT_EQ(offers.at(0).at(0).toJsonObject().value("name").toString(),
              QStringLiteral("поискан.pdf"));
    // An absence cannot be waited for, so a stray decline gets 200 ms to arrive before the count
    // is checked.
    QTest::qWait(200);
    EXPECT_EQ(declined.count(), 0);
}

TEST_F(HostFilesOnASession, WhenTheSessionEndsSendingStopsButTheWindowAndItsListStay) {
    QPushButton* send = button(*window(), i18n::tr("Изпрати файл на {name}…", {{"name", WHO}}));
    ASSERT_NE(send, nullptr);
    EXPECT_TRUE(send->isEnabled());
    // An empty list stays hidden; the first transfer below brings it out.
    ASSERT_TRUE(window()->transfers()->isHidden());
    ASSERT_TRUE(host->send_files({write_file("за-теб.txt", "1")}).isEmpty());
    ASSERT_TRUE(wait_for([&] { return !window()->transfers()->isHidden(); }));
    // Left unanswered on purpose, so that the session ends with both a transfer and a request
    // still open.
    viewer->request_file();
    ASSERT_TRUE(wait_for([&] { return !request_panel()->isHidden(); }));

    viewer->end(QStringLiteral("closed_by_viewer"));
    ASSERT_TRUE(wait_for([&] { return host->has_ended(); }, 20s));
    // Checked as soon as the host reports its end, with no further wait, unlike the transfer's
    // final state below.
    EXPECT_FALSE(send->isEnabled());
    EXPECT_TRUE(request_panel()->isHidden());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_FALSE(window()->transfers()->isHidden());
    ASSERT_EQ(window()->transfers()->transfers().size(), 1);
    // The engine's last word on the transfer comes from the network thread, after the end.
    EXPECT_TRUE(wait_for([&] {
        return window()->transfers()->transfers().at(0).state == QLatin1String("error");
    })) << window()->transfers()->transfers().at(0).state.toStdString();

    // A local file like this was accepted while the session lived; now the drag itself is refused
    // on entering.
    EXPECT_FALSE(drop({QUrl::fromLocalFile(write_file("късно.txt", "2"))}))
        << "no drop is taken after the end";
}

} // namespace

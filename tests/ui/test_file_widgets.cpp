// The transfer list and the file question on their own: what a row shows for a snapshot, what
// its button does, how the list grows and clears, and how the question's countdown answers.

#include "ui/files/host_files.h"
#include "ui/files/incoming_file.h"
#include "ui/files/shared.h"
#include "ui/files/transfer_list.h"

#include "app/i18n.h"
#include "service/api.h"
#include "service/device.h"
#include "session/session.h"
#include "transfer/naming.h"

#include "support/opened_urls.h"
#include "support/test_support.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

using testing_support::wait_for;

namespace {

// Received files and the question's folder name go to a folder of the test's own.
class Downloads : public testing::Environment {
public:
    // Declared before `env`, which reads its path. On destruction the order is reversed, so `env`
    // goes before the folder is deleted.
    QTemporaryDir tmp;
    testing_support::ScopedEnv env{"XDG_DOWNLOAD_DIR", tmp.path().toUtf8()};
};
// Runs during static initialisation, so the variable is set before a test asks for the folder.
// gtest takes ownership of the environment and deletes it; the pointer merely gives the call a
// place at namespace scope.
const auto* const downloads = testing::AddGlobalTestEnvironment(new Downloads);

// Builds a transfer snapshot in the form TransferList::update_snap() takes. The reason and the
// speed are fixed, so status texts differ by state, size and progress alone.
QJsonObject snap(qint64 id, const char* dir, const char* state, qint64 size = 10, qint64 done = 0,
                 const QString& name = QStringLiteral("отчет.pdf"), const QString& path = {}) {
    return {{"id", id},       {"dir", dir},        {"name", name}, {"size", size}, {"done", done},
            {"state", state}, {"reason", "by_me"}, {"speed", 0.0}, {"path", path}};
}

// Walks the widget tree instead of the list's own records, so a row counts for as long as it is
// still a child of the list.
QList<TransferRow*> rows(const TransferList& list) {
    return list.findChildren<TransferRow*>();
}

QPushButton* button(const QWidget& parent, const QString& text) {
    for (QPushButton* b : parent.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The row's status line changes its object name between "Small" and "Error" with the state, so
// both have to be accepted. The caller then reads the name to see which style applies.
QLabel* info_label(const TransferRow& row) {
    for (QLabel* l : row.findChildren<QLabel*>())
        if (l->objectName() == QLatin1String("Small") || l->objectName() == QLatin1String("Error"))
            return l;
    return nullptr;
}

QLabel* name_label(const TransferRow& row) {
    return row.findChild<QLabel*>(QStringLiteral("ItemName"));
}

TEST(TransferRows, WhatARowShowsAndWhatItsButtonDoes) {
    enum class Click { Cancels, OpensFolder, Hidden };
    struct Case {
        const char* what;
        QJsonObject snapshot;
        // In thousandths of the size: 5 of 10 bytes gives 500 and 3 of 10 gives 300.
        int bar;
        QString bar_state;
        QString info_style;
        Click click;
    };
    // This file is not created; the test only compares the folder address that the button asks to
    // open.
    const QString saved = QDir::tempPath() + QStringLiteral("/дл/отчет (1).pdf");
    // The bar turns to "error" for refused, cancelled and failed alike, while the text keeps the
    // "Small" style for a cancellation by the user. A sent file has no button even though its path
    // is known; a received one opens its folder. A size of 0 must give a bar at 0 and not a
    // division by zero.
    const Case cases[] = {
        {"empty_file_under_way", snap(1, "out", "sending", 0, 0), 0, "", "Small", Click::Cancels},
        {"half_received", snap(2, "in", "receiving", 10, 5), 500, "", "Small", Click::Cancels},
        {"queued", snap(3, "out", "queued"), 0, "", "Small", Click::Cancels},
        {"received", snap(4, "in", "done", 10, 10, "отчет (1).pdf", saved), 1000, "done", "Small",
         Click::OpensFolder},
        {"sent", snap(5, "out", "done", 10, 10, "отчет.pdf", "/src/отчет.pdf"), 1000, "done",
         "Small", Click::Hidden},
        {"refused", snap(7, "out", "rejected"), 0, "error", "Error", Click::Hidden},
        {"cancelled", snap(9, "out", "cancelled", 10, 3), 300, "error", "Small", Click::Hidden},
        {"failed", snap(6, "in", "error", 10, 9), 900, "error", "Error", Click::Hidden},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferList list;
        // Same id and direction as the real snapshot, so the second call has to update this row
        // instead of adding one. The qPrintable() buffer lives until the end of the statement,
        // long enough because snap() copies the text.
        list.update_snap(snap(c.snapshot.value("id").toInteger(),
                              qPrintable(c.snapshot.value("dir").toString()), "queued"));
        list.update_snap(c.snapshot); // a state reached after the row was built
        ASSERT_EQ(rows(list).size(), 1);
        TransferRow& row = *rows(list).front();
        const auto* bar = row.findChild<QProgressBar*>();
        EXPECT_EQ(bar->value(), c.bar);
        EXPECT_EQ(bar->property("state").toString(), c.bar_state);
        QLabel* info = info_label(row);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->objectName(), c.info_style);
        // The expected text comes from the model function, so this pins that the row shows it, not
        // how it is worded.
        EXPECT_EQ(info->text(), models::status_text(c.snapshot));

        QSignalSpy cancel(&list, &TransferList::cancel);
        testing_support::OpenedUrls opened;
        QPushButton* action = row.findChild<QPushButton*>();
        // The list is not shown here, so isVisible() would be false for each button. isVisibleTo()
        // asks whether it would appear if the row did.
        EXPECT_EQ(action->isVisibleTo(&row), c.click != Click::Hidden);
        if (c.click == Click::Hidden)
            continue;
        EXPECT_EQ(action->text(),
                  c.click == Click::Cancels ? i18n::tr("Отказ") : i18n::tr("Отвори папката"));
        EXPECT_EQ(action->accessibleName(), action->text());
        action->click();
        if (c.click == Click::Cancels) {
            ASSERT_EQ(cancel.count(), 1);
            EXPECT_EQ(cancel.at(0).at(0).toInt(), c.snapshot.value("id").toInt());
            EXPECT_TRUE(opened.urls.isEmpty());
        } else {
            EXPECT_EQ(cancel.count(), 0);
            // The folder that holds the received file, neither the file itself nor the general
            // downloads folder.
            EXPECT_EQ(opened.urls,
                      QList<QUrl>{QUrl::fromLocalFile(QDir::tempPath() + QStringLiteral("/дл"))});
        }
    }
}

TEST(TransferRows, AnEmptyFileUnderWayReadsAHundredPercentWithItsBarAtZero) {
    TransferList list;
    list.update_snap(snap(1, "in", "receiving", 0, 0));
    TransferRow& row = *rows(list).front();
    // Text and bar treat 0 of 0 differently: the text calls it complete, the bar stays empty until
    // the state says done.
    EXPECT_EQ(row.findChild<QProgressBar*>()->value(), 0);
    EXPECT_EQ(info_label(row)->text(),
              QStringLiteral("100% · ") + i18n::tr("{a} от {b}", {{"a", "0 B"}, {"b", "0 B"}}));
}

TEST(TransferRows, NamesArePlainTextElidedInTheMiddleWithTheFullNameAsTooltip) {
    TransferList list;
    list.update_snap(snap(1, "in", "offered", 10, 0, QStringLiteral("<b>x</b>")));
    const QString long_name =
        QStringLiteral("начало-") + QString(200, QChar(u'ш')) + QStringLiteral("-край.tar.gz");
    list.update_snap(snap(2, "out", "queued", 10, 0, long_name));
    // The name is shortened to fit the label's width, so the list needs a real size and a finished
    // layout before the texts are read.
    list.resize(400, 300);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));

    QLabel* markup = name_label(*rows(list)[0]);
    EXPECT_EQ(markup->textFormat(), Qt::PlainText);
    EXPECT_EQ(markup->text(), QStringLiteral("<b>x</b>"));

    QLabel* elided = name_label(*rows(list)[1]);
    EXPECT_EQ(elided->toolTip(), long_name);
    // Start and extension both survive with an ellipsis (U+2026) between them, so the cut is in
    // the middle. The complete name stays reachable through the tooltip.
    EXPECT_TRUE(elided->text().startsWith(QStringLiteral("нач")));
    EXPECT_TRUE(elided->text().endsWith(QStringLiteral(".tar.gz")));
    EXPECT_TRUE(elided->text().contains(QChar(0x2026)));
    EXPECT_LE(elided->fontMetrics().horizontalAdvance(elided->text()), elided->width());

    // Squeezed below the floor, the name still keeps its 60 pixels.
    TransferRow& row = *rows(list)[1];
    // Narrower than the floor on purpose. The snapshot that follows makes the row shorten its name
    // again at this width.
    elided->setFixedWidth(30);
    row.update_snap(models::transfer_view(snap(2, "out", "sending", 10, 1, long_name)));
    const int advance = elided->fontMetrics().horizontalAdvance(elided->text());
    // Wider than the 30-pixel label proves that the floor was used in place of the label's width;
    // at most NAME_MIN_PX proves that the name was still shortened.
    EXPECT_GT(advance, 30);
    EXPECT_LE(advance, TransferRow::NAME_MIN_PX);
    EXPECT_TRUE(elided->text().contains(QChar(0x2026)));
}

TEST(TransferList, ThreeRowsAsk222PixelsAndFromTheFourthTheyScrollIn230) {
    TransferList list;
    EXPECT_TRUE(list.isHidden()) << "the list starts hidden";
    auto* scroll = list.findChild<QScrollArea*>();
    EXPECT_EQ(scroll->maximumHeight(), TransferList::SCROLL_MAX);
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // 74 pixels a row: 74, 148, 222. Four rows would need 296, so from there on the height stays
    // at 230 and the list scrolls.
    const int expected[] = {74, 148, 222, 230, 230};
    for (int n = 1; n <= 5; ++n) {
        list.update_snap(snap(n, n % 2 ? "out" : "in", "queued"));
        EXPECT_EQ(scroll->minimumHeight(), expected[n - 1]) << n << " rows";
        EXPECT_FALSE(list.isHidden());
    }
    // A repeated snapshot is no new row.
    list.update_snap(snap(2, "in", "receiving", 10, 1));
    EXPECT_EQ(rows(list).size(), 5);
}

TEST(TransferList, ClearKeepsTheRowsUnderWayAndHidesTheListOnceNoneIsLeft) {
    TransferList list;
    // Ids start at 1, so id 1 is "sending", 4 is "queued" and 6 is "offered". Those three are
    // still under way; 2, 3 and 5 have ended.
    const char* states[] = {"sending", "done", "error", "queued", "rejected", "offered"};
    for (qint64 id = 1; id <= 6; ++id)
        list.update_snap(snap(id, "out", states[id - 1]));
    QPushButton* clear = button(list, i18n::tr("Изчисти"));
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->accessibleName(), clear->text());

    clear->click();
    // Read right after the click, with no event loop in between. Rows must leave the tree at once;
    // with deleteLater() alone they would still be found here.
    QList<qint64> left;
    for (const TransferRow* r : rows(list))
        left << r->view().id;
    // Sorted so that the check does not depend on the order of the child widgets.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (QList<qint64>{1, 4, 6}));
    // The records have to shrink together with the widgets, and the height follows: three rows are
    // 222 pixels.
    EXPECT_EQ(list.transfers().size(), 3);
    EXPECT_EQ(list.findChild<QScrollArea*>()->minimumHeight(), 222);
    EXPECT_FALSE(list.isHidden());

    // Cancelling ends the remaining three, which makes them clearable.
    for (const qint64 id : {1, 4, 6})
        list.update_snap(snap(id, "out", "cancelled"));
    clear->click();
    EXPECT_TRUE(rows(list).isEmpty());
    EXPECT_EQ(list.findChild<QScrollArea*>()->minimumHeight(), 0);
    EXPECT_TRUE(list.isHidden());

    // A new transfer after the clearing starts a fresh row and shows the list again.
    list.update_snap(snap(7, "out", "queued"));
    EXPECT_EQ(rows(list).size(), 1);
    EXPECT_FALSE(list.isHidden());
}

TEST(TransferList, OneSnapshotRepaintsOnlyItsOwnRowAndTheFolderButtonOpensDownloads) {
    TransferList list;
    list.update_snap(snap(1, "out", "sending", 100, 10));
    list.update_snap(snap(2, "in", "receiving", 100, 20));
    // value() gives null for a missing index where operator[] would assert, so the check below can
    // report it.
    TransferRow* first = rows(list).value(0);
    TransferRow* second = rows(list).value(1);
    ASSERT_TRUE(first && second);
    // Puts the row with id 1 first whatever order the children come in.
    if (first->view().id != 1)
        std::swap(first, second);
    const QString first_text = info_label(*first)->text();

    list.update_snap(snap(2, "in", "receiving", 100, 70));
    EXPECT_EQ(rows(list).size(), 2);
    // The same pointers as before, so the rows were updated in place. Only the second bar moves,
    // to 70 of 100, that is 700; the first stays at 100.
    EXPECT_TRUE(rows(list).contains(first) && rows(list).contains(second)) << "no row rebuilt";
    EXPECT_EQ(second->findChild<QProgressBar*>()->value(), 700);
    EXPECT_EQ(info_label(*first)->text(), first_text);
    EXPECT_EQ(first->findChild<QProgressBar*>()->value(), 100);

    testing_support::OpenedUrls opened;
    QPushButton* folder = button(list, i18n::tr("Папката „Quorl Vurn“"));
    ASSERT_NE(folder, nullptr);
    folder->click();
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(files::downloads_dir())});
}

TEST(FileLabels, PlainAndHeadingNeverReadMarkup) {
    QLabel label(QStringLiteral("<i>a</i>"));
    // Returns the label it was given, so the call can be used inside an expression; it makes no
    // new label.
    EXPECT_EQ(ui_files::plain(&label), &label);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    // heading() returns a label without a parent, so the caller owns it.
    std::unique_ptr<QLabel> heading(ui_files::heading(QStringLiteral("<b>x</b>"), 20));
    EXPECT_EQ(heading->textFormat(), Qt::PlainText);
    EXPECT_TRUE(heading->wordWrap());
    // A widget that was never shown has not had its style applied yet; polishing it makes font()
    // return the final values.
    heading->ensurePolished();
    EXPECT_EQ(heading->font().pixelSize(), 20);
    EXPECT_EQ(heading->font().weight(), QFont::Bold);
}

// --- The host's window without a live session ----------------------------------------------

TEST(HostFilesWindow, GrowsSoThatRowsAndTheRequestArrivingLaterAreNotSqueezed) {
    // A session that never starts: it only carries the signals the window listens to.
    Api api(QStringLiteral("http://127.0.0.1:9"));
    // The order of these four objects matters: the session is built on `api` and `device`, and the
    // window listens to the session. Destruction runs backwards, so the window goes first.
    Device device(api);
    ViewerSession session(api, device, {{"id", 1}, {"peer", QJsonObject{{"name", "Иван"}}}});
    HostFilesWindow window(&session, QStringLiteral("Иван"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(
        button(window, i18n::tr("Изпрати файл на {name}…", {{"name", "Иван"}}))->isEnabled())
        << "files are not ready";

    const int before = window.height();
    // Emits the session's signal by hand for ids 2, 4 and 6, which gives three rows without a
    // connection.
    for (qint64 id = 2; id <= 6; id += 2)
        Q_EMIT session.file_changed(snap(id, "out", "sending", 100, 50));
    window.show_request();
    TransferList* list = window.transfers();
    auto* scroll = list->findChild<QScrollArea*>();
    // The layout settles over several passes of the event loop, so the result is awaited. The
    // window must have grown, the list must end inside the window and the scroll area inside the
    // list. The sizes are printed if this does not happen.
    ASSERT_TRUE(wait_for([&] {
        return window.height() > before && list->geometry().bottom() < window.height() &&
               scroll->geometry().bottom() < list->height();
    })) << window.height()
        << " " << list->geometry().bottom() << " " << scroll->geometry().bottom() << " "
        << list->height();
    // Three rows of 74 pixels, so all of them fit without scrolling.
    EXPECT_GE(scroll->height(), 222);
}

// --- The question ---------------------------------------------------------------------------

const QJsonObject OFFER{{"id", 3}, {"name", "<b>x</b>"}, {"size", 1536}, {"mime", ""}};

TEST(IncomingFileDialog, AsksAtOnceWithTheNameAsItCameAndTheFullCountdown) {
    IncomingFileDialog dialog(QStringLiteral("<i>Иван</i>"), OFFER);
    EXPECT_EQ(dialog.id(), 3);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("Window"));
    EXPECT_GE(dialog.minimumWidth(), 440);
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    QStringList texts;
    // Checks each label, since the sender's name and the file's name both come from the other side
    // and can contain markup.
    for (const QLabel* l : dialog.findChildren<QLabel*>()) {
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
        texts << l->text();
    }
    EXPECT_TRUE(texts.contains(i18n::tr("{name} ви праща файл", {{"name", "<i>Иван</i>"}})));
    // 1536 bytes are 1.5 times 1024, written with a decimal comma.
    EXPECT_TRUE(texts.contains(QStringLiteral("<b>x</b> (1,5 KB)")));
    EXPECT_TRUE(
        texts.contains(i18n::tr("Без отговор файлът се отказва след {n} сек.", {{"n", 120}})))
        << "the first tick runs when the dialog is built";
    // The first tick showed 120 and then lowered the count, so 119 is the next number to show.
    EXPECT_EQ(dialog.left(), 119);
}

TEST(IncomingFileDialog, EveryWayOfAnsweringAndTheCountdownRunningOut) {
    enum class Answer { Accept, Refuse, Escape, CloseButton, Nothing };
    struct Case {
        const char* what;
        Answer answer;
        int result;
        bool timed_out;
    };
    const Case cases[] = {
        {"accept", Answer::Accept, QDialog::Accepted, false},
        {"refuse", Answer::Refuse, QDialog::Rejected, false},
        {"escape", Answer::Escape, QDialog::Rejected, false},
        {"window_close_button", Answer::CloseButton, QDialog::Rejected, false},
        {"no_answer", Answer::Nothing, QDialog::Rejected, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ten seconds in 20 ms steps: the countdown runs out only where nobody answers.
        IncomingFileDialog dialog(QStringLiteral("Иван"), OFFER, 10, nullptr, 20);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        // With no answer, the tick at construction shows 10 and ten more steps of 20 ms bring it
        // to 0, about 200 ms in total.
        switch (c.answer) {
        case Answer::Accept:
            button(dialog, i18n::tr("Приеми"))->click();
            break;
        case Answer::Refuse:
            button(dialog, i18n::tr("Откажи"))->click();
            break;
        case Answer::Escape:
            QTest::keyClick(&dialog, Qt::Key_Escape);
            break;
        case Answer::CloseButton:
            dialog.close();
            break;
        case Answer::Nothing:
            break;
        }
        ASSERT_TRUE(wait_for([&] { return finished.count() > 0; }));
        // Closing the dialog and stopping its countdown must give one result between them, not one
        // each.
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).toInt(), c.result);
        EXPECT_FALSE(dialog.isVisible());
        if (c.timed_out) {
            EXPECT_EQ(dialog.left(), -1);
            const QString last =
                i18n::tr("Без отговор файлът се отказва след {n} сек.", {{"n", 0}});
            bool shown = false;
            // The dialog is hidden but still exists, so its labels keep the last text that was
            // set.
            for (const QLabel* l : dialog.findChildren<QLabel*>())
                shown = shown || l->text() == last;
            EXPECT_TRUE(shown) << "0 shows on the tick that closes it";
        } else {
            // A count still at 0 or above shows that the answer came before the time ran out.
            EXPECT_GE(dialog.left(), 0);
        }
    }
}

} // namespace

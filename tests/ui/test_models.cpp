// What the main window's lists say, from the records the account and the registry hold: the texts
// a person reads and the code a button dials.

#include "ui/models/codes.h"
#include "ui/models/lists.h"
#include "ui/models/transfers.h"

#include "bulgarian.h"

#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

using models::ContactRow;
using models::RecentRow;

namespace {

TEST(Pretty, GroupsByThreeFromTheLeft) {
    // Spaces already in the code are dropped before grouping: "12 3456 789" becomes 123456789 and
    // then "123 456 789". A remainder forms a shorter last group, as in "123 45", and blank input
    // gives an empty text rather than spaces.
    const std::pair<QString, QString> cases[] = {
        {"123456789", "123 456 789"},
        {"12 3456 789", "123 456 789"},
        {"12345", "123 45"},
        {"", ""},
        {"   ", ""},
        {"1", "1"},
    };
    for (const auto& [code, shown] : cases)
        EXPECT_EQ(models::pretty(code), shown) << code.toStdString();
}

TEST(Digits, KeepsOnlyTheAsciiDigits) {
    // Punctuation, the plus sign and spaces all go, so "+359 (88) 12" leaves 3598812. A test by
    // Unicode digit class would let the Arabic-Indic digits through, which the third case rules
    // out.
    const std::pair<QString, QString> cases[] = {
        {"123-456 789", "123456789"},
        {"+359 (88) 12", "3598812"},
        {QStringLiteral("١٢٣ 4"), "4"}, // other scripts' digits are not a code's
        {"", ""},
        {"abc", ""},
    };
    for (const auto& [typed, digits] : cases)
        EXPECT_EQ(models::digits(typed), digits) << typed.toStdString();
}

TEST(ContactRows, TitleAndSubtitleFollowWhatIsKnown) {
    struct Case {
        const char* what;
        QJsonObject record;
        ContactRow expected;
    };
    // The title is the alias, else the name, else the grouped code. The subtitle starts with the
    // code, adds the name only when an alias has taken the title, then says whether the contact is
    // online, and mentions the password only for an unattended one. A record without "online"
    // counts as offline, and an id given as the string "9" is read as the number 9. The third
    // expected value is the alias alone, empty when there is none, even if the title falls back to
    // the name.
    const Case cases[] = {
        {"alias_name_online_password",
         {{"id", 7},
          {"code", "123456789"},
          {"name", "PC-1"},
          {"alias", "Офис"},
          {"online", true},
          {"unattended", true}},
         {7, "123456789", "Офис", "Офис", "123 456 789 · PC-1 · на линия · с парола", true}},
        {"name_only_offline",
         {{"id", 8}, {"code", "111222333"}, {"name", "Лаптоп"}, {"online", false}},
         {8, "111222333", "", "Лаптоп", "111 222 333 · не е на линия", false}},
        {"nothing_but_the_code",
         {{"id", "9"}, {"code", "444555666"}},
         {9, "444555666", "", "444 555 666", "444 555 666 · не е на линия", false}},
        {"alias_without_name",
         {{"id", 10}, {"code", "777888999"}, {"alias", "Мама"}, {"online", true}},
         {10, "777888999", "Мама", "Мама", "777 888 999 · на линия", true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(models::contact_row(c.record), c.expected) << c.what;

    QJsonArray list;
    for (const Case& c : cases)
        list.append(c.record);
    // A fifth entry that is no object must vanish without leaving an empty row, so four rows
    // remain and the last is still the fourth contact.
    list.append(QJsonValue("not a record"));
    const QList<ContactRow> rows = models::contact_rows(list);
    ASSERT_EQ(rows.size(), 4) << "in the account's order, non-records skipped";
    EXPECT_EQ(rows[0].title, "Офис");
    EXPECT_EQ(rows[3].title, "Мама");
}

// Builds a history record of a finished session. The time is stored as a JSON double, which holds
// whole seconds since the epoch exactly.
QJsonObject finished(const char* role, QJsonObject peer, qint64 at, qint64 seconds) {
    return {{"role", role}, {"peer", peer}, {"at", static_cast<double>(at)}, {"seconds", seconds}};
}

TEST(RecentRows, DirectionTimeDurationAndRedial) {
    // The moment is built in local time and expected back as 14:05, so the expected texts do not
    // depend on the time zone of the machine.
    const qint64 at = QDateTime(QDate(2026, 3, 7), QTime(14, 5)).toSecsSinceEpoch();
    struct Case {
        const char* what;
        QJsonObject record;
        RecentRow expected;
    };
    // A session of 0 seconds shows no duration, 59 is still given in seconds, and from 60 on whole
    // minutes count, rounded down: 119 seconds give 1 minute. The title is the peer's name, else
    // the grouped code, else "?". The last value is the code to redial; it stays empty for a
    // hosted session even though the peer's code is known.
    const Case cases[] = {
        {"viewed_never_active",
         finished("viewer", {{"name", "Офис"}, {"code", "123456789"}}, at, 0),
         {"Офис", "от мен · 07.03 14:05", "123456789"}},
        {"seconds_59",
         finished("viewer", {{"code", "123456789"}}, at, 59),
         {"123 456 789", "от мен · 07.03 14:05 · 59 сек.", "123456789"}},
        {"seconds_60",
         finished("viewer", {{"code", "123456789"}}, at, 60),
         {"123 456 789", "от мен · 07.03 14:05 · 1 мин.", "123456789"}},
        {"seconds_119_hosted",
         finished("host", {{"name", "Иван"}, {"code", "987654321"}}, at, 119),
         {"Иван", "към мен · 07.03 14:05 · 1 мин.", ""}},
        {"viewer_without_code", finished("viewer", {}, at, 0), {"?", "от мен · 07.03 14:05", ""}},
    };
    for (const Case& c : cases) {
        const QList<RecentRow> rows = models::recent_rows({c.record});
        ASSERT_EQ(rows.size(), 1) << c.what;
        EXPECT_EQ(rows[0], c.expected) << c.what << ": " << rows[0].sub.toStdString();
    }
}

TEST(RecentRows, OnlyTheTwelveNewest) {
    QList<QJsonObject> history;
    // Thirteen records, newest first, each a second older than the one before and named by its
    // index. Twelve rows run from "0" to "11", so the one cut off is "12", the oldest.
    for (int i = 0; i < 13; ++i)
        history << finished("viewer", {{"name", QString::number(i)}}, 1'700'000'000 - i, 0);
    const QList<RecentRow> rows = models::recent_rows(history);
    ASSERT_EQ(rows.size(), models::RECENT_MAX);
    EXPECT_EQ(rows.front().title, "0");
    EXPECT_EQ(rows.back().title, "11");
}

// --- What a transfer's row shows, from the engine's snapshots ------------------------------

QJsonObject snap(qint64 id, const char* dir, const char* state, qint64 size, qint64 done,
                 double speed = 0, const char* reason = "", const char* path = "") {
    // The file name is the same in each snapshot, which is what the name check in the view test
    // relies on. The speed is in bytes per second: 1536.9 is shown as 1,5 KB/s.
    return {{"id", id},         {"dir", dir},     {"name", "отчет.pdf"},
            {"size", size},     {"done", done},   {"state", state},
            {"reason", reason}, {"speed", speed}, {"path", path}};
}

// A row offers Cancel until its transfer ends. After that only a received file has an action,
// opening its folder, and only then is the saved path filled: the sent case carries a path too,
// yet its view leaves it empty. A cancelled transfer gets the "error" bar but is not marked as
// failed, unlike a timeout or a damaged file.
TEST(TransferView, StatusLineBarAndButtonFollowTheSnapshot) {
    using models::RowAction;
    struct Case {
        const char* what;
        QJsonObject snapshot;
        QString info;
        int bar;
        QString bar_state;
        bool failed;
        RowAction action;
        QString saved_path;
    };
    // The bar counts in thousandths and the text in percent, both rounded down: 1023 of 2048 is
    // 49.95 percent, shown as 49% with the bar at 499. Sizes below 1024 stay in bytes, and above
    // that KB has one decimal, so 3000 bytes read 2,9 KB. An empty file under way says 100% with
    // the bar still at 0, and a finished one fills the bar although its size is 0. A cancelled
    // transfer keeps the share it reached, 4 of 10 giving 400.
    const Case cases[] = {
        {"queued", snap(1, "out", "queued", 1536, 0), "На опашка · 1,5 KB", 0, "", false,
         RowAction::Cancel, ""},
        {"offered_out", snap(1, "out", "offered", 10, 0), "Чака другата страна да приеме…", 0, "",
         false, RowAction::Cancel, ""},
        {"offered_in", snap(2, "in", "offered", 10, 0), "Чака вашия отговор…", 0, "", false,
         RowAction::Cancel, ""},
        {"empty_file_under_way", snap(1, "out", "sending", 0, 0), "100% · 0 B от 0 B", 0, "", false,
         RowAction::Cancel, ""},
        {"third_with_speed_rounded_down", snap(2, "in", "receiving", 3000, 1000, 1536.9),
         "33% · 1,5 KB/s · 1000 B от 2,9 KB", 333, "", false, RowAction::Cancel, ""},
        {"no_speed_yet_rounded_down", snap(1, "out", "sending", 2048, 1023),
         "49% · 1023 B от 2,0 KB", 499, "", false, RowAction::Cancel, ""},
        {"verifying", snap(1, "out", "verifying", 2048, 2048), "Проверка (SHA-256)…", 1000, "",
         false, RowAction::Cancel, ""},
        {"sent", snap(1, "out", "done", 2048, 2048, 0, "", "/home/отчет.pdf"), "Изпратен · 2,0 KB",
         1000, "done", false, RowAction::None, ""},
        {"received_opens_its_folder", snap(2, "in", "done", 0, 0, 0, "", "/dl/отчет (1).pdf"),
         "Получен · 0 B", 1000, "done", false, RowAction::OpenFolder, "/dl/отчет (1).pdf"},
        {"timed_out", snap(1, "out", "rejected", 10, 0, 0, "timeout"), "Няма отговор за файла.", 0,
         "error", true, RowAction::None, ""},
        {"cancelled_here", snap(2, "in", "cancelled", 10, 4, 0, "by_me"), "Отказахте.", 400,
         "error", false, RowAction::None, ""},
        {"broken", snap(2, "in", "error", 10, 10, 0, "hash_mismatch"),
         "Файлът пристигна повреден (SHA-256 не съвпада) — изпратете го пак.", 1000, "error", true,
         RowAction::None, ""},
    };
    for (const Case& c : cases) {
        const models::TransferView v = models::transfer_view(c.snapshot);
        EXPECT_EQ(v.info, c.info) << c.what;
        // The status text on its own and the one inside the view must not drift apart, so both are
        // held to the same expectation.
        EXPECT_EQ(models::status_text(c.snapshot), c.info) << c.what;
        EXPECT_EQ(v.bar, c.bar) << c.what;
        EXPECT_EQ(v.bar_state, c.bar_state) << c.what;
        EXPECT_EQ(v.failed, c.failed) << c.what;
        EXPECT_EQ(v.action, c.action) << c.what;
        EXPECT_EQ(v.saved_path, c.saved_path) << c.what;
        EXPECT_EQ(v.name, QStringLiteral("отчет.pdf")) << c.what;
        EXPECT_EQ(v.outgoing, c.snapshot.value("dir") == QLatin1String("out")) << c.what;
    }
}

TEST(Transfers, RowsKeepTheirFirstSeenOrderAndAnUpdateTouchesOnlyItsRow) {
    models::Transfers list;
    struct Step {
        QJsonObject snapshot;
        int row;
        bool added;
    };
    // Id 2 arrives first and takes row 0, so rows follow arrival and not the id. A snapshot with a
    // known id replaces that row in place and reports added as false.
    const Step steps[] = {
        {snap(2, "in", "offered", 10, 0), 0, true},
        {snap(1, "out", "queued", 10, 0), 1, true},
        {snap(3, "out", "queued", 10, 0), 2, true},
        {snap(1, "out", "sending", 10, 5), 1, false},
        {snap(2, "in", "rejected", 10, 0, 0, "declined"), 0, false},
    };
    for (const Step& s : steps) {
        const models::Transfers::Change change = list.update(s.snapshot);
        EXPECT_EQ(change.row, s.row);
        EXPECT_EQ(change.added, s.added);
        // The row equals the view of the latest snapshot alone; nothing of the earlier one is
        // carried over.
        EXPECT_EQ(list.at(change.row), models::transfer_view(s.snapshot));
    }
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list.at(2), models::transfer_view(steps[2].snapshot))
        << "the updates of the other rows left it alone";
    EXPECT_EQ(list.row_of(1), 1);
    // An id that was never seen gives -1.
    EXPECT_EQ(list.row_of(9), -1);

    // With id 3 done and id 2 rejected, both count as finished, while id 1 is still sending.
    // Clearing returns the removed ids by row, 2 before 3, and moves id 1 from row 1 up to row 0,
    // so row numbers taken before the call no longer hold. A second call finds nothing and returns
    // an empty list.
    list.update(snap(3, "out", "done", 10, 10));
    EXPECT_EQ(list.clear_finished(), (QList<qint64>{2, 3})) << "in row order";
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0).id, 1) << "the transfer under way stays";
    EXPECT_TRUE(list.clear_finished().isEmpty());
    EXPECT_EQ(list.size(), 1);
}

} // namespace

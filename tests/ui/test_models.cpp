// What the main window's lists say, from the records the account and the registry hold: the texts
// a person reads and the code a button dials.

#include "ui/models/codes.h"
#include "ui/models/lists.h"

#include "bulgarian.h"

#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

using models::ContactRow;
using models::RecentRow;

namespace {

TEST(Pretty, GroupsByThreeFromTheLeft) {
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

TEST(ContactRows, TitleAndSubtitleFollowWhatIsKnown) {
    struct Case {
        const char* what;
        QJsonObject record;
        ContactRow expected;
    };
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
    list.append(QJsonValue("not a record"));
    const QList<ContactRow> rows = models::contact_rows(list);
    ASSERT_EQ(rows.size(), 4) << "in the account's order, non-records skipped";
    EXPECT_EQ(rows[0].title, "Офис");
    EXPECT_EQ(rows[3].title, "Мама");
}

QJsonObject finished(const char* role, QJsonObject peer, qint64 at, qint64 seconds) {
    return {{"role", role}, {"peer", peer}, {"at", static_cast<double>(at)}, {"seconds", seconds}};
}

TEST(RecentRows, DirectionTimeDurationAndRedial) {
    const qint64 at = QDateTime(QDate(2026, 3, 7), QTime(14, 5)).toSecsSinceEpoch();
    struct Case {
        const char* what;
        QJsonObject record;
        RecentRow expected;
    };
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
    for (int i = 0; i < 13; ++i)
        history << finished("viewer", {{"name", QString::number(i)}}, 1'700'000'000 - i, 0);
    const QList<RecentRow> rows = models::recent_rows(history);
    ASSERT_EQ(rows.size(), models::RECENT_MAX);
    EXPECT_EQ(rows.front().title, "0");
    EXPECT_EQ(rows.back().title, "11");
}

} // namespace

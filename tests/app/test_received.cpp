// Integers as they arrive from outside: the range rule, the strict form for wire fields, and the
// wall clock.

#include "app/received.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// The conversion comes before the check: -0.5 becomes 0, which lies in 0..5, while checking first
// would give the fallback 9. A value outside the range gives the fallback and is not clamped: 17
// in 1..16 gives 0, not 16.
TEST(RangeRule, ConvertsThenChecksTheRange) {
    struct Case {
        QJsonValue value;
        // Both bounds are inclusive: true counts as 1 and passes in 0..1.
        int lo, hi, fallback, expected;
    };
    const Case cases[] = {
        {QJsonValue("7"), 1, 16, 0, 7},          {QJsonValue(3.9), 1, 16, 0, 3},
        {QJsonValue("x"), 1, 16, 0, 0},          {QJsonValue(17), 1, 16, 0, 0},
        {QJsonValue(-5), 0, 32767, 0, 0},        {QJsonValue(true), 0, 1, 9, 1},
        {QJsonValue(-0.5), 0, 5, 9, 0},          {QJsonValue(" 12 "), 1, 16, 0, 12},
        {QJsonValue("3.5"), 1, 16, 0, 0},        {QJsonValue(), 1, 16, 4, 4},
        {QJsonValue(QJsonArray{1}), 0, 9, 2, 2}, {QJsonValue(1e300), 0, 9, 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(received::_int(c.value, c.lo, c.hi, c.fallback), c.expected)
            << QJsonDocument(QJsonArray{c.value}).toJson(QJsonDocument::Compact).toStdString();
}

TEST(ExactInteger, OnlyIntegralNumbersADoubleHolds) {
    struct Case {
        QJsonValue value;
        std::optional<qint64> expected;
    };
    // 9007199254740992 is 2^53, the end of the range in which a double holds each integer exactly.
    // The next case is a whole number too, but beyond that limit, so it is refused.
    const Case cases[] = {
        {QJsonValue(42), 42},
        {QJsonValue(-3), -3},
        {QJsonValue(9007199254740992.0), 9007199254740992LL},
        {QJsonValue(9007199254740994.0), std::nullopt},
        {QJsonValue(2.5), std::nullopt},
        {QJsonValue("7"), std::nullopt},
        {QJsonValue(true), std::nullopt},
        {QJsonValue(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(received::exact_integer(c.value), c.expected)
            << QJsonDocument(QJsonArray{c.value}).toJson(QJsonDocument::Compact).toStdString();
}

TEST(WallClock, SecondsWithMilliseconds) {
    // Both bounds come from the same clock and the same division, so equality is allowed. A result
    // cut to whole seconds would normally fall below this one.
    const double before = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double now = received::now_s();
    const double after = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

} // namespace

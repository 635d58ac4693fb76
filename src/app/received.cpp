/*
 * Reads JSON values as integers, leniently (the range-checked reading builds on this one) or
 * exactly, and gives the wall clock in seconds.
 */
#include "app/received.h"

#include <QDateTime>
#include <QString>

#include <cmath>

namespace received {

namespace {
// 2^53: above it a double no longer holds every integer.
constexpr double EXACT_MAX = 9007199254740992.0;
} // namespace

std::optional<qint64> integer(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Double: {
        const double d = std::trunc(value.toDouble());
        // The bound lies below 2^63 (about 9.22e18), so the cast cannot overflow; -2.7 has already
        // become -2.
        if (std::isfinite(d) && std::fabs(d) < 9.0e18)
            return static_cast<qint64>(d);
        return std::nullopt;
    }
    case QJsonValue::Bool:
        return value.toBool() ? 1 : 0;
    case QJsonValue::String: {
        bool ok = false;
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
        if (ok)
            return parsed;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<qint64> exact_integer(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // Refuses 2.5, which integer() would cut to 2.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > EXACT_MAX)
        return std::nullopt;
    return static_cast<qint64>(d);
}

int _int(const QJsonValue& value, int lo, int hi, int fallback) {
    const std::optional<qint64> n = integer(value);
    // The range is checked on 64 bits, before narrowing: 4294967297 would otherwise turn into 1.
    if (!n || *n < lo || *n > hi)
        return fallback;
    return static_cast<int>(*n);
}

double now_s() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

} // namespace received

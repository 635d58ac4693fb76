#pragma once
// Reading what came from outside (the service, the other computer): integers as JSON carries them,
// and the wall clock in seconds. Plain functions, callable from any thread.

#include <QJsonValue>

#include <optional>

namespace received {

// A received integer: a finite number cut toward zero, a text holding a whole decimal number
// (blanks around it allowed), a boolean as 0 or 1; absent for anything else.
std::optional<qint64> integer(const QJsonValue& value);
// Only a number with an integral value that a double holds exactly: for wire fields where a
// text or a fraction makes the message malformed.
std::optional<qint64> exact_integer(const QJsonValue& value);
// The range rule: integer(value) when within [lo, hi], else `fallback`.
int _int(const QJsonValue& value, int lo, int hi, int fallback = 0);

// Wall-clock seconds since the epoch, with milliseconds.
double now_s();

} // namespace received

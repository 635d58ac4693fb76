#pragma once
// Helpers shared by the session files; not part of what the component offers.

#include <QJsonValue>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace session_detail {

// Reasons from outside are cut to this many characters.
inline constexpr qsizetype REASON_CUT = 60;
// Names from outside are cut to this many characters.
inline constexpr int NAME_CUT = 120;

// A received value as text: texts as they are, whole numbers without a fraction, nothing for
// null or absent.
QString text_of(const QJsonValue& value);
// text_of cut to `max`, or `fallback` when that is empty.
QString reason_of(const QJsonValue& value, const QString& fallback, qsizetype max = REASON_CUT);

// The formats of a received list (`value`, a JSON list of texts) that are also in `ours`, in
// our order; empty for anything that is not such a list.
QStringList common_formats(const QJsonValue& value, const QStringList& ours);

} // namespace session_detail

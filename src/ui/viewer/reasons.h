#pragma once
// The sentence the user reads for the way a session ended: the viewer window's status bar and,
// for sessions that never became active, the main window. GUI thread (translated texts).

#include "link/netcheck.h"

#include <QString>

namespace viewer {

// The text for an end-reason code; "Край: {r}" with the code itself for a code not known here.
// After "no_route", `blame` adds which side could not learn its public address and what to try.
QString reason_text(const QString& reason, rtc::RouteBlame blame = rtc::RouteBlame::Unknown);

} // namespace viewer

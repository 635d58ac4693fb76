#pragma once
// The logger of the data-channel stack.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcRtc)

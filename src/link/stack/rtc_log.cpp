/*
 * Defines the category behind lcRtc; Qt logging rules match it as "rtc".
 */
#include "link/stack/rtc_log.h"

Q_LOGGING_CATEGORY(lcRtc, "rtc")

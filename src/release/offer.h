#pragma once
// Where update records come from: the rendezvous service offers the newest release published for
// a product code. Blocking; for background jobs only.

#include <QJsonObject>
#include <QString>

class Api;

namespace release {

// How often the controller asks the service for a newer release.
inline constexpr int OFFER_CHECK_MS = 6 * 60 * 60 * 1000;
// The first question waits this long after the device is ready, so that start-up stays quiet.
inline constexpr int OFFER_FIRST_CHECK_MS = 60 * 1000;

// The service's record for `product`, empty when it offers none. Throws the ApiError family.
QJsonObject offered_release(Api& api, const QString& product);

} // namespace release

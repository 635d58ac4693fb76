/*
 * Asks the service for a product's release record; percent-encoding keeps the code a single path
 * segment, and a missing record becomes an empty object.
 */
#include "release/offer.h"

#include "service/api.h"

#include <QUrl>

namespace release {

QJsonObject offered_release(Api& api, const QString& product) {
    const QJsonObject answer =
        api.device("GET", QStringLiteral("/api/vurn/release/") +
                              QString::fromLatin1(QUrl::toPercentEncoding(product)));
    return answer.value(QStringLiteral("release")).toObject();
}

} // namespace release

/*
 * Routes URLs of one scheme from QDesktopServices into this object's list until it is destroyed.
 */
#include "support/opened_urls.h"

#include <QDesktopServices>

namespace testing_support {

OpenedUrls::OpenedUrls(QString scheme) : m_scheme(std::move(scheme)) {
    QDesktopServices::setUrlHandler(m_scheme, this, "open");
}

OpenedUrls::~OpenedUrls() {
    QDesktopServices::unsetUrlHandler(m_scheme);
}

} // namespace testing_support

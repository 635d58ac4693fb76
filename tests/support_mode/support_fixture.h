#pragma once
// What the quick-support tests share: buttons found by the name a screen reader reads, and the
// texts fixed in Bulgarian without touching the customer's settings store.

#include "app/appenv.h"
#include "app/i18n.h"
#include "support/test_support.h"

#include <QPushButton>
#include <QString>
#include <QWidget>

namespace support_fixture {

inline QPushButton* button_named(QWidget* root, const QString& name) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->accessibleName() == name)
            return b;
    return nullptr;
}

// Fixes the language, on its first use, to Bulgarian, chosen in a store below `folder`; the
// store the program uses afterwards stays untouched. True when the texts are Bulgarian.
inline bool in_bulgarian(const QString& folder) {
    testing_support::ScopedEnv elsewhere{"XDG_CONFIG_HOME", folder.toUtf8()};
    appenv::settings()->setValue("lang", "bg");
    return i18n::lang() == QLatin1String("bg");
}

} // namespace support_fixture

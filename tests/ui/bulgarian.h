#pragma once
// The texts are checked in Bulgarian, whatever this machine's language: the choice is stored in
// a settings folder of the test's own before the first text decides the language.

#include "app/appenv.h"

#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ui_testing {

class Bulgarian : public testing::Environment {
public:
    void SetUp() override {
        appenv::init({});
        appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
    }
    QTemporaryDir tmp;
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
};

inline testing::Environment* const BULGARIAN = testing::AddGlobalTestEnvironment(new Bulgarian);

} // namespace ui_testing

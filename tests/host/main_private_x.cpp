// Test main for GUI tests that need an X server of their own (pointer, keyboard focus, keymap or
// clipboard): one private Xvfb per process, then the program's application object on it.

#include "host/private_x.h"

#include "shell/application.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

namespace testing_support {
PrivateX* private_x = nullptr;
}

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    testing::InitGoogleTest(&argc, argv);
    if (listing)
        return RUN_ALL_TESTS();
    testing_support::PrivateX x(1280, 720);
    if (!x.ok()) {
        std::cerr << x.error() << "\n";
        return 1;
    }
    testing_support::private_x = &x;
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 0;
    {
        Application app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    testing_support::private_x = nullptr;
    return result;
}

#pragma once
// A test fixture of vurn-headless processes (VURN_HEADLESS) against one rendezvous service: the
// host and the viewer started as the tests need them, each ended cleanly at the end of the test,
// with every log printed when it failed.

#include "session/e2e/headless_process.h"

#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

inline bool is_state(const QJsonObject& e, const char* state) {
    return e.value("state").toString() == QLatin1String(state);
}

class Programs : public testing::Test {
protected:
    // The service the programs use, and the X server of the host ("" for none).
    virtual QString base_url() const = 0;
    virtual QString host_display() const = 0;

    void TearDown() override {
        for (auto& [name, p] : processes) {
            const int exit_code = p->quit();
            EXPECT_EQ(exit_code, 0) << name << " did not exit cleanly\n" << p->log();
        }
        if (HasFailure()) {
            for (auto& [name, p] : processes)
                std::fprintf(stderr, "==== %s ====\n%s\n", name.c_str(), p->log().c_str());
        }
    }

    Headless& start(const std::string& name, bool is_host, const QStringList& args) {
        const QStringList common{"--loopback", "--poll-ms", "300"};
        auto p =
            std::make_unique<Headless>(QStringLiteral(VURN_HEADLESS), common + args,
                                       client_env(base_url(), is_host ? host_display() : QString()),
                                       tmp.filePath(QString::fromStdString(name)));
        Headless& ref = *p;
        processes.emplace_back(name, std::move(p));
        return ref;
    }

    // The host, online; its code in `code`.
    Headless& host(const QStringList& args = {}) {
        Headless& h = start("host", true, QStringList{"--host"} + args);
        const std::optional<QJsonObject> online = h.wait("online");
        EXPECT_TRUE(online.has_value()) << h.log();
        code = online ? online->value("code").toString() : QString();
        return h;
    }

    Headless& viewer(const QStringList& args = {}, const std::string& name = "viewer") {
        return start(name, false, QStringList{"--dial", code} + args);
    }

    static void both_active(Headless& h, Headless& v) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(v.wait(
            "state", [](auto& e) { return is_state(e, "active"); }, 40s))
            << v.log();
        ASSERT_TRUE(h.wait(
            "state", [](auto& e) { return is_state(e, "active"); }, 10s))
            << h.log();
    }

    // The next complete picture from report `from` on that matches.
    static QJsonObject frame_after(Headless& v, size_t from,
                                   const std::function<bool(const QJsonObject&)>& match = {}) {
        using namespace std::chrono_literals;
        const std::optional<QJsonObject> f = v.wait("frame", match, 20s, from);
        EXPECT_TRUE(f.has_value()) << v.log();
        return f.value_or(QJsonObject{});
    }

    QTemporaryDir tmp;
    QString code;
    std::vector<std::pair<std::string, std::unique_ptr<Headless>>> processes;
};

} // namespace e2e

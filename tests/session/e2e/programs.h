#pragma once
// A test fixture of vurn-headless processes (VURN_HEADLESS) against one rendezvous service: the
// host and the viewer started as the tests need them, each ended cleanly at the end of the test,
// with every log printed when it failed.

#include "session/e2e/headless_process.h"
#include "session/e2e/x_desk.h"

#include "support/test_support.h"

#include <QImage>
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

inline constexpr int KEY_SHIFT = 16777248;

inline QJsonObject key(const char* action, int k, const QString& txt, int mods) {
    return QJsonObject{{"t", "key"}, {"a", action},  {"k", k},
                       {"txt", txt}, {"mods", mods}, {"vk", 0}};
}

// The messages the viewer's canvas sends for typing `word`: capitals with Shift held.
inline std::vector<QJsonObject> typing(const QString& word) {
    std::vector<QJsonObject> out;
    for (const QChar c : word) {
        const bool capital = c.isUpper();
        const int k = static_cast<int>(c.toUpper().unicode()); // Qt's key code of a letter
        if (capital)
            out.push_back(key("down", KEY_SHIFT, {}, 1));
        out.push_back(key("down", k, QString(c), capital ? 1 : 0));
        out.push_back(key("up", k, QString(c), capital ? 1 : 0));
        if (capital)
            out.push_back(key("up", KEY_SHIFT, {}, 0));
    }
    return out;
}

// The driver's command that hands one control message to the viewer session.
inline QJsonObject send(const QJsonObject& msg) {
    return QJsonObject{{"cmd", "send"}, {"msg", msg}};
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

    // Where a side runs: what starts the program (empty: nothing, it runs here), the options
    // that place its peer's candidates, and the service it talks to.
    struct Placement {
        QStringList runner;
        QStringList peer_args;
        QString base_url;
        QStringList env = {}; // "NAME=value" added to the program's environment
    };
    virtual Placement placement(bool /*is_host*/) const {
        return {{}, {QStringLiteral("--loopback")}, base_url()};
    }

    Headless& start(const std::string& name, bool is_host, const QStringList& args) {
        const Placement at = placement(is_host);
        QStringList line = at.runner;
        line << QStringLiteral(VURN_HEADLESS);
        line << at.peer_args << QStringLiteral("--poll-ms") << QStringLiteral("300") << args;
        const QString program = line.takeFirst();
        QProcessEnvironment env = client_env(at.base_url, is_host ? host_display() : QString());
        for (const QString& item : at.env)
            env.insert(item.section(QLatin1Char('='), 0, 0), item.section(QLatin1Char('='), 1));
        auto p = std::make_unique<Headless>(program, line, env,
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

    // The viewer's current picture.
    QImage picture(Headless& v) {
        using namespace std::chrono_literals;
        const QString path = tmp.filePath(QStringLiteral("picture-%1.png").arg(++saves));
        const size_t from = v.events().size();
        v.send({{"cmd", "save"}, {"path", path}});
        const std::optional<QJsonObject> saved = v.wait("saved", {}, 10s, from);
        EXPECT_TRUE(saved && saved->value("ok").toBool()) << v.log();
        return QImage(path);
    }

    // Waits until the viewer's picture matches `expected` or `tries` looks a quarter of a second
    // apart found none that did; the last difference.
    Difference settle(Headless& v, const std::function<QImage()>& expected, int tries = 20) {
        using namespace std::chrono_literals;
        Difference d{255, 1};
        for (int i = 0; i < tries; ++i) {
            d = compare(picture(v), expected());
            if (d.mean < 3.0 && d.far_share < 0.01)
                break;
            testing_support::wait_for([] { return false; }, 250ms);
        }
        return d;
    }

    QTemporaryDir tmp;
    int saves = 0;
    QString code;
    std::vector<std::pair<std::string, std::unique_ptr<Headless>>> processes;
};

} // namespace e2e

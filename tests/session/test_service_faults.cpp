// The programs when the rendezvous service fails them: down at the start, answering 500, refusing
// connections, answering slowly, its push socket cut, restarted with every device forgotten, and
// stopped in the middle of a session. Two vurn-headless processes, the host on an X server of
// this test; the service's answers pass through a relay that makes the faults.

#include "host/private_x.h"
#include "session/e2e/headless_process.h"
#include "session/e2e/programs.h"
#include "session/e2e/x_desk.h"

#include "support/fault_proxy.h"
#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using e2e::Headless;
using testing_support::FaultProxy;
using testing_support::wait_for;

namespace {

// The "device" reports: whether the service answered, and the code.
bool offline_is(const QJsonObject& e, bool offline) {
    return e.value("offline").toBool() == offline;
}

class ServiceFaults : public e2e::Programs {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        ASSERT_TRUE(service.running()) << service.log().toStdString();
        proxy.set_upstream(service.port());
    }
    void TearDown() override {
        e2e::Programs::TearDown();
        if (HasFailure())
            std::fprintf(stderr, "==== service ====\n%s\n", service.log().toUtf8().constData());
    }

    QString base_url() const override { return proxy.base_url(); }
    QString host_display() const override { return x.display(); }

    FaultProxy proxy;
    testing_support::PrivateX x{1280, 720};
    // The push socket's address points at the relay too, so cutting it cuts the push socket.
    testing_support::Rendezvous service{
        QStringLiteral(VURN_RENDEZVOUS),
        {QStringLiteral("--public-port"), QString::number(proxy.port())}};
};

// No service when the program starts: it keeps trying to register, says why, and once the
// service is there it gets its code and can be reached.
TEST_F(ServiceFaults, DownAtTheStartRegistersOnceTheServiceIsBack) {
    service.stop();
    Headless& h = start("host", true, {"--host", "--register-retry-ms", "300"});
    ASSERT_TRUE(h.wait("device_error", [](auto& e) {
        return e.value("text").toString().startsWith(QStringLiteral("Няма връзка с 127.0.0.1:"));
    })) << h.log();
    // Still trying, not given up after the first failure.
    ASSERT_TRUE(wait_for([&] { return h.all("device_error").size() >= 3; }, 20s)) << h.log();
    EXPECT_TRUE(h.all("online").empty());

    ASSERT_TRUE(service.restart()) << service.log().toStdString();
    const std::optional<QJsonObject> online = h.wait("online", {}, 20s);
    ASSERT_TRUE(online) << h.log();
    code = online->value("code").toString();
    EXPECT_EQ(code.size(), 9);
    EXPECT_EQ(h.all("ready").size(), 1u);
    Headless& v = viewer();
    both_active(h, v);
}

struct Breakage {
    const char* name;
    FaultProxy::Mode mode;
    bool shows_offline; // only an unreachable service is "offline"; a 500 is an answer
};

class Broken : public ServiceFaults, public testing::WithParamInterface<Breakage> {};

// While the service is broken the program keeps its code (a failure is not a forgotten
// device) and keeps asking; when it works again a dial gets through.
TEST_P(Broken, KeepsTheCodeAndRecovers) {
    const Breakage& c = GetParam();
    Headless& h = host({"--register-retry-ms", "300"});
    ASSERT_FALSE(code.isEmpty());
    const int before = proxy.accepted();
    const size_t mark = h.events().size();
    proxy.set_mode(c.mode);
    // Several polls meet the fault.
    ASSERT_TRUE(wait_for([&] { return proxy.accepted() >= before + 4; }, 20s)) << h.log();
    // Only an unreachable service is "offline"; a 500 is an answer.
    const bool went_offline = h.wait(
                                   "device", [](auto& e) { return offline_is(e, true); },
                                   c.shows_offline ? 10s : 1s, mark)
                                  .has_value();
    EXPECT_EQ(went_offline, c.shows_offline) << h.log();
    EXPECT_EQ(h.all("ready").size(), 1u) << "registered again over a passing fault";
    EXPECT_TRUE(h.running());

    proxy.set_mode(FaultProxy::Mode::Pass);
    if (c.shows_offline) {
        EXPECT_TRUE(h.wait(
            "device", [](auto& e) { return offline_is(e, false); }, 10s, mark))
            << h.log();
    }
    Headless& v = viewer();
    both_active(h, v);
    EXPECT_EQ(h.all("ready").size(), 1u);
    for (const QJsonObject& e : h.all("device"))
        EXPECT_EQ(e.value("code").toString(), code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Broken,
    testing::Values(Breakage{"answers_500", FaultProxy::Mode::Answer500, false},
                    Breakage{"refuses_connections", FaultProxy::Mode::Refuse, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every piece of every answer late by a second and a half: slower, but the session forms and
// the picture comes.
TEST_F(ServiceFaults, SlowAnswersStillBringTheSession) {
    Headless& h = host({"--answer", "control"});
    proxy.set_delay_ms(1500);
    Headless& v = viewer();
    both_active(h, v);
    EXPECT_TRUE(frame_after(v, 0).value("clear").toBool());
    EXPECT_EQ(h.all("ask").size(), 1u);
    EXPECT_TRUE(h.all("ended").empty());
}

// The push socket cut without a goodbye: the device polls often until the socket is back, and
// then a call reaches it through the push channel while the polls are a minute apart.
TEST_F(ServiceFaults, CutPushSocketFallsBackToPollingAndReconnects) {
    const auto interval_is = [](int ms) {
        return [ms](const QJsonObject& e) { return e.value("ms").toInt() == ms; };
    };
    Headless& h = host({"--idle-ms", "60000", "--answer", "control"});
    ASSERT_TRUE(h.wait("poll_interval", interval_is(60000), 20s)) << h.log();
    size_t mark = h.events().size();
    proxy.cut();
    ASSERT_TRUE(h.wait("poll_interval", interval_is(300), 10s, mark)) << h.log();
    mark = h.events().size();
    ASSERT_TRUE(h.wait("poll_interval", interval_is(60000), 30s, mark)) << h.log();

    Headless& v = viewer();
    both_active(h, v);
}

// A service that lost its database: the program notices it is unknown, registers again and is
// reachable under its new code.
TEST_F(ServiceFaults, ForgottenDeviceRegistersAgain) {
    Headless& h = host();
    ASSERT_TRUE(service.restart(true)) << service.log().toStdString();
    ASSERT_TRUE(wait_for([&] { return h.all("online").size() == 2; }, 20s)) << h.log();
    EXPECT_EQ(h.all("ready").size(), 2u);
    code = h.all("online").back().value("code").toString();
    EXPECT_EQ(code.size(), 9);
    Headless& v = viewer();
    both_active(h, v);
}

// The service stops in the middle of a session: the picture keeps coming over the direct link,
// the session ends over it with its own reason, and the program finds the service again.
TEST_F(ServiceFaults, SessionOutlivesTheServiceStopping) {
    e2e::Desk desk(x.display());
    ASSERT_TRUE(desk.ok());
    Headless& h = host({"--answer", "control"});
    Headless& v = viewer();
    both_active(h, v);
    ASSERT_TRUE(v.wait("frame")) << v.log();

    size_t mark = h.events().size();
    service.stop();
    ASSERT_TRUE(h.wait(
        "device", [](auto& e) { return offline_is(e, true); }, 10s, mark))
        << h.log();
    for (int i = 0; i < 3; ++i) {
        const size_t from = v.events().size();
        desk.fill(100 + 150 * i, 100, 120, 80, 0x2060c0 + 0x300000 * i);
        desk.sync();
        EXPECT_FALSE(frame_after(v, from).isEmpty()) << "change " << i;
    }
    EXPECT_TRUE(h.all("ended").empty());
    EXPECT_TRUE(v.all("ended").empty());

    v.send({{"cmd", "end"}});
    ASSERT_TRUE(h.wait("ended", {}, 15s)) << h.log();
    ASSERT_TRUE(v.wait("ended", {}, 15s)) << v.log();
    EXPECT_EQ(e2e::end_reason(h), QStringLiteral("closed_by_viewer"));
    EXPECT_EQ(e2e::end_reason(v), QStringLiteral("closed_by_viewer"));

    mark = h.events().size();
    ASSERT_TRUE(service.restart()) << service.log().toStdString();
    EXPECT_TRUE(h.wait(
        "device", [](auto& e) { return offline_is(e, false); }, 15s, mark))
        << h.log();
    EXPECT_EQ(h.all("ready").size(), 1u);
}

} // namespace

// The main window through the accessibility bus, as a screen reader uses it: a private D-Bus
// session with the AT-SPI bus, the window in its own process (vurn-atspi-main) and a pyatspi
// script that reads the code, fills the field and presses the button by their accessible names.

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using testing_support::wait_for;

namespace {

// Started with the test, ended (by its own id) with it.
struct Child {
    QProcess process;
    // A child that has already ended needs nothing. Otherwise it is asked to terminate and gets
    // five seconds before the kill; the last wait collects a killed process, so the QProcess
    // member is not destroyed while its program still runs. Locals are destroyed in reverse order,
    // so in the test the window goes first, then the launcher, then the bus both were started on.
    ~Child() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(2000);
    }
};

// A port on loopback on which nothing listens.
int closed_port() {
    QTcpServer server;
    // Port 0 lets the system pick a free port. The server is destroyed on return, so the number
    // outlives the listener.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool name_has_owner(const QProcessEnvironment& env, const QString& name) {
    QProcess ask;
    ask.setProcessEnvironment(env);
    ask.start(
        QStringLiteral("dbus-send"),
        {QStringLiteral("--session"), QStringLiteral("--print-reply"),
         QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
         QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name});
    // If dbus-send cannot start or gives no answer in time, the output lacks the reply and the
    // result is false, so a caller can simply poll until the name appears.
    ask.waitForFinished(5000);
    return ask.readAllStandardOutput().contains("boolean true");
}

TEST(ScreenReader, ReadsTheCodeFillsTheFieldAndPressesConnect) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the window needs an X server";
    QTemporaryDir tmp;
    ASSERT_TRUE(QDir(tmp.path()).mkdir(QStringLiteral("runtime")));
    // A runtime directory has to be accessible to its owner alone, which the mkdir above does not
    // ensure.
    QFile::setPermissions(tmp.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The session bus of this test alone.
    Child bus;
    bus.process.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.process.waitForStarted(10000));
    QString address;
    // The daemon prints its address on standard output, possibly in pieces, so the text is
    // gathered until the newline shows that it is complete. The newline is trimmed off before the
    // address goes into the environment.
    ASSERT_TRUE(wait_for([&] {
        bus.process.waitForReadyRead(50);
        address += QString::fromUtf8(bus.process.readAllStandardOutput());
        return address.contains(QLatin1Char('\n'));
    }));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address.trimmed());
    // Values inherited from the desktop could point to another accessibility bus or switch the
    // bridge off.
    env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    env.remove(QStringLiteral("NO_AT_BRIDGE"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmp.filePath(QStringLiteral("runtime")));

    Child launcher;
    launcher.process.setProcessEnvironment(env);
    launcher.process.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                           {QStringLiteral("--launch-immediately")});
    ASSERT_TRUE(launcher.process.waitForStarted(10000)) << "at-spi2-core is not installed";
    // A started launcher does not yet own its bus name, and the window and the reader both need
    // it, so neither starts before the name is there.
    ASSERT_TRUE(wait_for([&] { return name_has_owner(env, QStringLiteral("org.a11y.Bus")); }))
        << "the accessibility bus did not come up";

    // A copy, so that the reader started later gets the bus settings without those meant for the
    // window. The configuration goes to the temporary directory, and the base URL names a port
    // that refuses connections.
    QProcessEnvironment window_env = env;
    window_env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    window_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    window_env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.filePath(QStringLiteral("config")));
    window_env.insert(QStringLiteral("QUORL_BASE_URL"),
                      QStringLiteral("http://127.0.0.1:%1").arg(closed_port()));
    Child window;
    window.process.setProcessEnvironment(window_env);
    window.process.setProcessChannelMode(QProcess::SeparateChannels);
    window.process.start(QStringLiteral(VURN_ATSPI_HELPER), {});
    ASSERT_TRUE(window.process.waitForStarted(10000));
    QString said;
    // The output gathers in `said` across calls, so a line that came along with an earlier one is
    // still found. The wait also stops when the helper ends, which saves the full 30 seconds after
    // a crash; that is why the text is checked once more afterwards.
    auto heard = [&](const QString& line) {
        return wait_for(
                   [&] {
                       said += QString::fromUtf8(window.process.readAllStandardOutput());
                       return said.contains(line + QLatin1Char('\n')) ||
                              window.process.state() == QProcess::NotRunning;
                   },
                   std::chrono::seconds(30)) &&
               said.contains(line + QLatin1Char('\n'));
    };
    ASSERT_TRUE(heard(QStringLiteral("shown")))
        << said.toStdString() << window.process.readAllStandardError().toStdString();

    QProcess reader;
    reader.setProcessEnvironment(env);
    // The script gets the helper's file name and the digits to enter; the same digits must come
    // back in the helper's connect_requested line below.
    reader.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(VURN_ATSPI_SCRIPT),
                  QFileInfo(QStringLiteral(VURN_ATSPI_HELPER)).fileName(),
                  QStringLiteral("987654321")});
    ASSERT_TRUE(reader.waitForStarted(10000));
    ASSERT_TRUE(
        wait_for([&] { return reader.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    const QString out = QString::fromUtf8(reader.readAllStandardOutput());
    EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    EXPECT_EQ(out, QStringLiteral("code 123 456 789\npressed\n"));

    EXPECT_TRUE(heard(QStringLiteral("connect_requested 987654321")))
        << said.toStdString() << window.process.readAllStandardError().toStdString();
    window.process.closeWriteChannel(); // the helper ends with its input
    // The helper has to end by itself here, before the Child destructor would terminate it, so
    // that the exit code is its own.
    EXPECT_TRUE(window.process.waitForFinished(10000));
    EXPECT_EQ(window.process.exitCode(), 0);
}

} // namespace

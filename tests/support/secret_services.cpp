/*
 * Gives a test its own D-Bus session with a keyring daemon or a mute service on it. PrivateBus
 * starts the bus and publishes its address in the environment; TestKeyring and SilentService each
 * open a connection of their own to that address, so the bus has to exist first. A bus that failed
 * to start leaves an empty address, which becomes a null connection and then a null reply from
 * call(), so the methods report failure instead of crashing. Changes of the keyring's state are
 * confirmed by polling it over the bus.
 */
#include "support/secret_services.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gio/gio.h>

#include <functional>

namespace testing_support {

namespace {

// Bounds a call to a service that hangs. poll_until looks at its deadline only between attempts,
// so such a call can stretch the wait past that limit.
constexpr int CALL_TIMEOUT_MS = 5000;
const char* const SECRETS = "org.freedesktop.secrets";
const char* const LOGIN = "/org/freedesktop/secrets/collection/login";
const char* const PASSWORD = "vurn-locked-keyring";

// A bus that starts nothing on demand: without service folders no prompter can be started.
const char* const BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Sleeps without running Qt's event loop, so `ready` must not depend on Qt events being delivered.
// It is tested before the deadline, so a condition that already holds succeeds at once.
bool poll_until(const std::function<bool()>& ready, int timeout_ms = 10000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!ready()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

GDBusConnection* connect_to(const QByteArray& address) {
    if (address.isEmpty())
        return nullptr;
    // The message bus flag makes GLib send the Hello that a bus expects before it routes other
    // calls. The connection is not GLib's shared one; the caller owns the reference.
    return g_dbus_connection_new_for_address_sync(
        address.constData(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// One call and its reply, or null (the error is dropped: the callers only poll for a state).
GVariant* call(GDBusConnection* connection, const char* name, const char* path,
               const char* interface, const char* method, GVariant* args) {
    if (!connection) {
        // `args` arrives floating and a real call would consume it, so it is sunk and released
        // here to keep ownership the same on both paths.
        if (args)
            g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    return g_dbus_connection_call_sync(connection, name, path, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr,
                                       nullptr);
}

bool has_owner(GDBusConnection* connection, const char* name) {
    GVariant* reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name));
    // A failed call counts as no owner, so TestKeyring::stop() does not wait in vain when the bus
    // is gone.
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

void end(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        // The process had 3 seconds to end by itself; the wait after the kill collects it before
        // its QProcess is reused or destroyed.
        process.kill();
        process.waitForFinished(3000);
    }
}

} // namespace

PrivateBus::PrivateBus() {
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write(BUS_CONFIG) < 0)
        return;
    file.close();
    // Standard output carries the address, so the daemon's warnings must not be mixed into it.
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    QDeadlineTimer deadline(10000);
    QByteArray out;
    while (!out.contains('\n') && !deadline.hasExpired() && m_daemon.waitForReadyRead(100))
        out += m_daemon.readAllStandardOutput();
    // Without a complete line indexOf gives -1 and left(-1) is empty, so a partly read address is
    // not used.
    m_address = out.left(out.indexOf('\n')).trimmed();
    if (!m_address.isEmpty())
        m_env.emplace("DBUS_SESSION_BUS_ADDRESS", m_address);
}

PrivateBus::~PrivateBus() {
    if (!m_address.isEmpty()) {
        // GLib's shared session connection ends the process when its bus goes away.
        if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
    }
    // The daemon may end only after exit-on-close is off, since its end closes the shared
    // connection. The environment is restored last because g_bus_get_sync above may still need the
    // address.
    end(m_daemon);
    m_env.reset();
}

TestKeyring::TestKeyring(const PrivateBus& bus)
    : m_address(bus.address()), m_connection(connect_to(m_address)) {
    // This folder becomes XDG_RUNTIME_DIR, which has to be accessible to its owner alone.
    QDir(m_home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TestKeyring::~TestKeyring() {
    // Comes before the release of the connection, through which stop() watches the name disappear.
    stop();
    if (m_connection)
        g_object_unref(m_connection);
}

QProcessEnvironment TestKeyring::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The keyring daemon and secret-tool both run with these values, so they meet on the private
    // bus and the keyring files stay in the temporary home.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
    env.remove(QStringLiteral("DISPLAY")); // nothing to show a prompt on
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

bool TestKeyring::start(bool unlock) {
    if (!m_connection)
        return false;
    // Also waits for the old daemon's name to go, so the check below cannot be answered by the
    // previous run.
    stop();
    m_daemon.setProcessEnvironment(environment());
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
    if (unlock)
        args << QStringLiteral("--unlock");
    m_daemon.start(QStringLiteral("gnome-keyring-daemon"), args);
    if (!m_daemon.waitForStarted(5000))
        return false;
    if (unlock) {
        m_daemon.write(PASSWORD);
        m_daemon.waitForBytesWritten(5000); // no event loop runs here to send it
    }
    // The daemon reads the password up to the end of input, so the channel has to be closed after
    // it.
    m_daemon.closeWriteChannel();
    // Without the password a saved login keyring loads locked, and without one there is none.
    const bool saved =
        QFile::exists(m_home.filePath(QStringLiteral("data/keyrings/login.keyring")));
    return poll_until([&] {
        // locked() is an optional, and an absent value equals neither false nor true, so an
        // unanswered query keeps the poll going. With `unlock` the collection must report false;
        // without it, a saved keyring must report true, and with none saved owning the name is
        // enough.
        return has_owner(m_connection, SECRETS) &&
               (unlock ? locked() == false : !saved || locked() == true);
    });
}

void TestKeyring::stop() {
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    end(m_daemon);
    // The bus can drop the name slightly after the process has ended.
    poll_until([&] { return !has_owner(m_connection, SECRETS); });
}

bool TestKeyring::seed(const QString& service, const QString& user, const QString& value) {
    QProcess tool;
    tool.setProcessEnvironment(environment());
    // The xdg:schema attribute is how libsecret records a schema's name, so lookups through that
    // schema can match this entry. secret-tool takes the secret itself from standard input.
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("store"), QStringLiteral("--label=seeded by the test"),
                QStringLiteral("xdg:schema"), QStringLiteral("org.quorl.Vurn.Secret"),
                QStringLiteral("service"), service, QStringLiteral("username"), user});
    if (!tool.waitForStarted(5000))
        return false;
    tool.write(value.toUtf8());
    tool.closeWriteChannel();
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

bool TestKeyring::unlock() {
    // gnome-keyring's own prompt-free unlock, the password carried in a plain session.
    GVariant* opened =
        call(m_connection, SECRETS, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
             "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened)
        return false;
    GVariant* output = nullptr;
    const char* session = nullptr;
    // "v" hands over a new reference, while "&o" only borrows the path from `opened`, which must
    // therefore live until the secret has been built.
    g_variant_get(opened, "(v&o)", &output, &session);
    // The Secret Service's secret structure: session path, cipher parameters (zero bytes in a
    // plain session), value and content type. "@" takes a ready-made variant in place of C values.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, PASSWORD, strlen(PASSWORD), 1),
        "text/plain");
    GVariant* reply =
        call(m_connection, SECRETS, "/org/freedesktop/secrets",
             "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", LOGIN, secret));
    // `secret` needs no release: it was floating and went with the arguments of the call.
    g_variant_unref(output);
    g_variant_unref(opened);
    if (!reply)
        return false;
    g_variant_unref(reply);
    // Success rests on the collection's own Locked property, not on the reply alone.
    return poll_until([&] { return locked() == false; });
}

std::optional<bool> TestKeyring::locked() const {
    GVariant* reply = call(m_connection, SECRETS, LOGIN, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (!reply)
        return std::nullopt;
    GVariant* value = nullptr;
    // Properties.Get boxes its result in a variant; "v" unpacks it and returns the inner boolean
    // as a new reference.
    g_variant_get(reply, "(v)", &value);
    const bool is_locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return is_locked;
}

namespace {

using Counter = std::shared_ptr<std::atomic<int>>;

// Runs on GLib's D-Bus thread for every message; method calls to the name are dropped unanswered.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer data) noexcept {
    // Replies must pass, as the constructor waits for the one to RequestName; outgoing messages
    // and signals pass too.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    ++**static_cast<Counter*>(data);
    // A filter owns the message it is given, and returning null tells GLib that nothing is left to
    // handle, so it is released here.
    g_object_unref(message);
    return nullptr;
}

} // namespace

SilentService::SilentService(const PrivateBus& bus, const char* name)
    : m_connection(connect_to(bus.address())) {
    if (!m_connection)
        return;
    // The filter goes with the connection, once GLib's thread is done with it.
    g_dbus_connection_add_filter(m_connection, &drop_calls, new Counter(m_calls),
                                 [](gpointer data) { delete static_cast<Counter*>(data); });
    // Requested only after the filter is in place, so no call to the name can slip past it.
    GVariant* reply =
        call(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */));
    if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // As queueing is refused, a name that is already taken gives another code and m_owned
        // stays false.
        m_owned = result == 1; // the primary owner
        g_variant_unref(reply);
    }
}

SilentService::~SilentService() {
    if (!m_connection)
        return;
    // An explicit close makes the bus release the name now, even if GLib's thread still holds a
    // reference to the connection.
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
}

} // namespace testing_support

#pragma once
// Secret services of a test's own: a private D-Bus session, gnome-keyring on it with a throwaway
// login keyring that the test locks and unlocks, and a service that takes calls and never
// answers.

#include "support/test_support.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <optional>

typedef struct _GDBusConnection GDBusConnection;

namespace testing_support {

// A D-Bus session bus of the test's own, with no services to start on demand (so no password
// prompter either), made this process's session bus while it lives. Create it before the
// process's first secret-store call: GLib keeps its first session connection for good (CTest runs
// each test case in a process of its own).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon did not start.
    const QByteArray& address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QByteArray m_address;
    std::optional<ScopedEnv> m_env;
};

// gnome-keyring on a PrivateBus, with a keyring folder of its own whose login keyring (the default
// collection) has a password only the test knows.
class TestKeyring {
public:
    explicit TestKeyring(const PrivateBus& bus);
    ~TestKeyring();
    TestKeyring(const TestKeyring&) = delete;
    TestKeyring& operator=(const TestKeyring&) = delete;

    // Starts the daemon. With `unlock` the password on standard input creates or unlocks the
    // login keyring; without, a saved login keyring loads locked, as on a computer that started
    // the program before anyone logged in, and with none saved there is no keyring at all. True
    // once the daemon answers in that state.
    bool start(bool unlock);
    void stop();
    // Stores an entry of the program's schema through another client (secret-tool).
    bool seed(const QString& service, const QString& user, const QString& value);
    // Unlocks the login collection with its password, without a prompt.
    bool unlock();
    // Whether the login collection is locked; absent when it cannot be told.
    std::optional<bool> locked() const;

private:
    QProcessEnvironment environment() const;

    QByteArray m_address;
    QTemporaryDir m_home;
    QProcess m_daemon;
    GDBusConnection* m_connection = nullptr; // the test's own, for what libsecret does not offer
};

// Owns a name on a PrivateBus and answers nothing: every call is dropped unanswered, as by a
// service that hangs. As org.freedesktop.secrets: a store that never answers; as
// org.gnome.keyring.SystemPrompter: a password prompt that nobody answers, which also counts
// whether anything asked for one.
class SilentService {
public:
    SilentService(const PrivateBus& bus, const char* name);
    ~SilentService();
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;

    bool owns_name() const { return m_owned; }
    // Calls dropped so far.
    int calls() const { return m_calls->load(); }

private:
    GDBusConnection* m_connection = nullptr;
    bool m_owned = false;
    // Shared with the filter, which runs on GLib's D-Bus thread and may outlive this object.
    std::shared_ptr<std::atomic<int>> m_calls = std::make_shared<std::atomic<int>>(0);
};

} // namespace testing_support

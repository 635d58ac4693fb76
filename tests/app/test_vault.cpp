/*
 * Tests where a secret ends up: in the system's secret store when that takes it, otherwise in
 * vault.json under the app's data directory, with mode 0600. vault::set returns true in the first
 * case and false in the second, and the tests look into both places to confirm it. The Vault
 * fixture supplies a temporary configuration directory and a service name of its own; use_store
 * swaps in a store that drops writes or can be locked, and a null pointer brings the platform's
 * store back. VaultOwnBus adds a separate D-Bus session with a silent prompter and a keyring that
 * can start locked or without any login keyring.
 */
#include "app/appenv.h"
#include "app/vault.h"

#include "support/secret_services.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

using testing_support::LogCapture;
using testing_support::PrivateBus;
using testing_support::ScopedEnv;
using testing_support::SilentService;
using testing_support::TestKeyring;

namespace {

// A store that accepts every write and keeps none, like a null back end.
class DroppingStore : public vault::SystemStore {
public:
    QString lookup(const QString&, const QString&) override { return {}; }
    // Neither throws nor reports anything, so a lookup afterwards is the way to learn that the
    // write was lost.
    void store(const QString&, const QString&, const QString&) override {}
    void clear(const QString&, const QString&) override {}
};

// A store that holds its entries but cannot answer while locked, as a keyring that waits for its
// password does.
class LockableStore : public vault::SystemStore {
public:
    QString lookup(const QString& service, const QString& user) override {
        check();
        // A missing key gives a null string, the same answer as the vault's for no entry.
        return entries.value(service + '/' + user);
    }
    void store(const QString& service, const QString& user, const QString& value) override {
        check();
        entries.insert(service + '/' + user, value);
    }
    void clear(const QString& service, const QString& user) override {
        check();
        entries.remove(service + '/' + user);
    }
    // Called before the entries are touched, so a refused removal leaves the entry in place.
    void check() const {
        if (*locked)
            throw vault::StoreLocked("locked");
    }
    // Shared, so that a test can keep a copy and turn the lock on and off after the store itself
    // has been moved into the vault.
    std::shared_ptr<bool> locked = std::make_shared<bool>(false);
    QHash<QString, QString> entries;
};

class Vault : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // The members are built before SetUp runs, so XDG_CONFIG_HOME already points into tmp
        // here.
        appenv::init({});
        // The real Secret Service may be shared by test processes running at once; the process id
        // keeps their entries apart.
        service = QStringLiteral("vurn_test_%1@http://127.0.0.1").arg(getpid());
    }
    void TearDown() override {
        vault::use_store(nullptr);
        for (const char* user : {"a", "b", "host", "peer-123456789"})
            vault::remove(service, QString::fromLatin1(user));
    }

    QString file() const { return QDir(appenv::data_dir()).filePath(QStringLiteral("vault.json")); }
    QJsonObject file_entries() const {
        return QJsonDocument::fromJson(testing_support::read_text(file()).toUtf8()).object();
    }
    int file_mode() const {
        struct stat info {};
        // With no file the result is -1, which cannot equal 0600, so a mode check also proves that
        // the file exists.
        if (::stat(QFile::encodeName(file()).constData(), &info) != 0)
            return -1;
        // Drops the file type bits and keeps the permissions.
        return static_cast<int>(info.st_mode & 0777);
    }
    QStringList leftovers() const {
        // Hidden files are included so that a temporary file left by a write would show up too.
        return QDir(appenv::data_dir()).entryList(QDir::Files | QDir::Hidden);
    }
    static void require_secret_service() {
        ASSERT_FALSE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty())
            << "needs a D-Bus session with a Secret Service: run through scripts/test";
    }

    // Has to stay above config, which takes its path: members are built in this order and
    // destroyed in reverse, so the variable's guard goes before the directory does.
    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
    QString service;
};

TEST_F(Vault, RealSecretServiceKeepsTheSecretOutOfTheFile) {
    require_secret_service();
    LogCapture log;
    EXPECT_TRUE(vault::set(service, "a", QStringLiteral("токен-1")));
    EXPECT_EQ(vault::get(service, "a"), QStringLiteral("токен-1"));
    EXPECT_EQ(vault::platform_store()->lookup(service, "a"), QStringLiteral("токен-1"))
        << "held by the system store itself";
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_TRUE(vault::set(service, "a", QStringLiteral("токен-2")));
    EXPECT_EQ(vault::get(service, "a"), QStringLiteral("токен-2")) << "replaced, not added";
    vault::remove(service, "a");
    EXPECT_EQ(vault::get(service, "a"), QString());
    // Removing what was never stored is no error, and the count below shows that it logs nothing
    // either.
    vault::remove(service, "never-stored");
    EXPECT_EQ(log.count(QStringLiteral("vault: ")), 0);
}

TEST_F(Vault, WithoutSecretServiceEverySecretGoesToThePrivateFile) {
    // No socket exists at this address, so the Secret Service cannot be reached.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vurn-test-bus");
    LogCapture log;
    EXPECT_FALSE(vault::set(service, "a", QStringLiteral("s3cret-value")));
    EXPECT_EQ(file_mode(), 0600);
    EXPECT_FALSE(vault::set(service, "b", QStringLiteral("other")));
    // Checked again after the second write and after a removal, since rewriting the file could
    // change its permissions.
    EXPECT_EQ(file_mode(), 0600);
    EXPECT_EQ(vault::get(service, "a"), QStringLiteral("s3cret-value"));
    EXPECT_EQ(vault::get(service, "b"), QStringLiteral("other"));
    EXPECT_GE(log.count(QStringLiteral("WARNING vault: vault: ")), 2);
    EXPECT_EQ(log.count(QStringLiteral("s3cret-value")), 0) << "secrets never reach the log";

    vault::remove(service, "a");
    EXPECT_EQ(vault::get(service, "a"), QString());
    EXPECT_EQ(file_mode(), 0600);
    vault::remove(service, "b");
    EXPECT_FALSE(QFile::exists(file())) << "the file goes with its last entry";
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// A store that drops writes sends them to the file; once the real store works again the next
// write moves the entry out and the file disappears.
TEST_F(Vault, DroppedWritesGoToTheFileUntilTheStoreWorksAgain) {
    require_secret_service();
    vault::use_store(std::make_unique<DroppingStore>());
    EXPECT_FALSE(vault::set(service, "a", QStringLiteral("one")));
    EXPECT_FALSE(vault::set(service, "b", QStringLiteral("two")));
    EXPECT_EQ(vault::get(service, "a"), QStringLiteral("one"));
    EXPECT_EQ(file_entries().size(), 2);

    vault::use_store(nullptr); // the real Secret Service
    // Moves just the entry being written; "b" stays in the file until its own write.
    EXPECT_TRUE(vault::set(service, "a", QStringLiteral("one")));
    EXPECT_EQ(file_entries().keys(), QStringList{service + QStringLiteral("/b")});
    EXPECT_EQ(file_mode(), 0600);
    EXPECT_TRUE(vault::set(service, "b", QStringLiteral("two")));
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_EQ(vault::get(service, "b"), QStringLiteral("two"));
}

TEST_F(Vault, SystemStoreValueWinsAndRemoveClearsBoth) {
    require_secret_service();
    vault::use_store(std::make_unique<DroppingStore>());
    vault::set(service, "a", QStringLiteral("stale in file"));
    vault::use_store(nullptr);
    // Writes past the vault on purpose: vault::set would have cleared the file's stale copy, and
    // the two places have to disagree here.
    ASSERT_NO_THROW(vault::platform_store()->store(service, "a", QStringLiteral("fresh")));
    EXPECT_EQ(vault::get(service, "a"), QStringLiteral("fresh"));
    vault::remove(service, "a");
    // Had the removal cleared the system store alone, this read would fall back to the file and
    // return the stale value.
    EXPECT_EQ(vault::get(service, "a"), QString());
    EXPECT_FALSE(QFile::exists(file()));
}

// A secret removed while the store is locked stays removed once it answers again, whether the
// next call reads, writes anew, or removes once more.
TEST_F(Vault, ARemovalTheLockedStoreMissedStaysARemoval) {
    enum class Then { read, write, remove };
    for (const Then then : {Then::read, Then::write, Then::remove}) {
        auto owned = std::make_unique<LockableStore>();
        // Valid while the vault owns the store, that is until use_store(nullptr) at the end of the
        // pass.
        LockableStore* keyring = owned.get();
        const std::shared_ptr<bool> locked = keyring->locked;
        vault::use_store(std::move(owned));
        ASSERT_TRUE(vault::set(service, "host", QStringLiteral("old key")));

        *locked = true;
        // The store refuses this call, so the removal has to be remembered in the file until the
        // store answers.
        vault::remove(service, "host");
        // A plain lookup would throw StoreLocked here; the remembered removal already settles the
        // answer.
        EXPECT_EQ(vault::get(service, "host"), QString()) << "removed, even while locked";
        ASSERT_TRUE(keyring->entries.contains(service + "/host")) << "the store still holds it";

        *locked = false;
        switch (then) {
        // Even a read has to carry out the overdue removal, as the checks after the switch find
        // neither the entry in the store nor the file.
        case Then::read:
            EXPECT_EQ(vault::get(service, "host"), QString());
            break;
        case Then::write:
            EXPECT_TRUE(vault::set(service, "host", QStringLiteral("new key")));
            EXPECT_EQ(vault::get(service, "host"), QStringLiteral("new key"));
            break;
        case Then::remove:
            vault::remove(service, "host");
            EXPECT_EQ(vault::get(service, "host"), QString());
            break;
        }
        // Just the write leaves an entry, and it holds the new key: the overdue removal must not
        // delete what was stored after it.
        EXPECT_EQ(keyring->entries.contains(service + "/host"), then == Then::write);
        EXPECT_FALSE(QFile::exists(file())) << "nothing left pending";
        vault::use_store(nullptr);
    }
}

TEST_F(Vault, FileIsPrivateWhateverTheUmaskAndADamagedOneReadsAsEmpty) {
    vault::use_store(std::make_unique<DroppingStore>());
    // With a zero mask nothing is taken away from the mode a file is created with, so 0600 has to
    // come from the vault itself. The mask belongs to the whole process and is put back right
    // after the write.
    const mode_t old_mask = ::umask(0);
    vault::set(service, "a", QStringLiteral("x"));
    ::umask(old_mask);
    EXPECT_EQ(file_mode(), 0600);

    QFile damaged(file());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("{not json");
    damaged.close();
    EXPECT_EQ(vault::get(service, "a"), QString());
    // The next write starts again from an empty set, so the file becomes valid JSON with "b"
    // alone.
    vault::set(service, "b", QStringLiteral("y"));
    EXPECT_EQ(file_entries(), (QJsonObject{{service + QStringLiteral("/b"), "y"}}));
    EXPECT_EQ(file_mode(), 0600);
}

// Writes from several threads at once: none may lose another's entry.
TEST_F(Vault, ConcurrentWritersLoseNothing) {
    vault::use_store(std::make_unique<DroppingStore>());
    // The entries share one file, so a writer that saved an outdated copy would erase another's
    // entry and the total would fall below 8 * 25 = 200.
    constexpr int THREADS = 8;
    constexpr int EACH = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([this, t] {
            for (int i = 0; i < EACH; ++i)
                vault::set(service, QStringLiteral("u%1-%2").arg(t).arg(i),
                           QStringLiteral("v%1-%2").arg(t).arg(i));
        });
    for (auto& w : writers)
        w.join();
    const QJsonObject entries = file_entries();
    EXPECT_EQ(entries.size(), THREADS * EACH);
    // The last entry of the last thread: t = 7, i = 24.
    EXPECT_EQ(entries.value(service + QStringLiteral("/u7-24")).toString(),
              QStringLiteral("v7-24"));
    EXPECT_EQ(file_mode(), 0600);
    // TearDown does not know these names. Removing them one by one also shows that the file goes
    // with the last of the 200.
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i)
            vault::remove(service, QStringLiteral("u%1-%2").arg(t).arg(i));
    EXPECT_FALSE(QFile::exists(file()));
}

// A D-Bus session of the test's own, on which a prompter owns its name and answers nothing, as
// on a computer where nobody answers a keyring prompt; it also tells whether anything asked.
class VaultOwnBus : public Vault {
protected:
    void SetUp() override {
        Vault::SetUp();
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
        // Without the name no request could reach the prompter, and a count of 0 calls would prove
        // nothing.
        ASSERT_TRUE(prompter.owns_name());
    }

    // Declared first because the prompter and the keyring are built on it; it is also destroyed
    // after them.
    PrivateBus bus;
    SilentService prompter{bus, "org.gnome.keyring.SystemPrompter"};
    TestKeyring keyring{bus};
};

// gnome-keyring started without its password: the login keyring, with an entry in it, is locked.
TEST_F(VaultOwnBus, ALockedKeyringIsNotAnEmptyOneAndNothingAsksToUnlockIt) {
    ASSERT_TRUE(keyring.start(true));
    // The entry has to be seeded while the keyring is open. The restart below then leaves it on
    // record but locked.
    ASSERT_TRUE(keyring.seed(service, "a", QStringLiteral("stored-secret")));
    keyring.stop();
    ASSERT_TRUE(keyring.start(false));
    LogCapture log;

    EXPECT_THROW(vault::platform_store()->lookup(service, "a"), vault::StoreLocked);
    // The exception lets a caller tell a secret that cannot be read now from one that does not
    // exist.
    EXPECT_THROW(vault::get(service, "a"), vault::StoreLocked) << "locked, not empty";
    EXPECT_EQ(vault::get(service, "never-stored"), QString()) << "nothing matches: no entry";
    EXPECT_FALSE(vault::set(service, "b", QStringLiteral("written-while-locked")));
    EXPECT_EQ(file_entries().keys(), QStringList{service + QStringLiteral("/b")});
    EXPECT_EQ(file_mode(), 0600);
    EXPECT_EQ(vault::get(service, "b"), QStringLiteral("written-while-locked"));
    EXPECT_EQ(prompter.calls(), 0) << "something asked for the keyring's password";
    // An absent keyring would fail here as well, since an optional without a value does not equal
    // true.
    EXPECT_EQ(keyring.locked(), true);
    // Several calls above met the lock, yet one warning is expected.
    EXPECT_EQ(log.count(QStringLiteral("WARNING vault: vault: the secret store is locked")), 1)
        << "told once while it stays locked";
    EXPECT_EQ(log.count(QStringLiteral("stored-secret")) +
                  log.count(QStringLiteral("written-while-locked")),
              0);

    ASSERT_TRUE(keyring.unlock());
    EXPECT_EQ(vault::get(service, "a"), QStringLiteral("stored-secret"));
    // This write stores "b" in the keyring and takes it out of the file, which disappears because
    // "b" was its last entry.
    EXPECT_TRUE(vault::set(service, "b", QStringLiteral("written-while-locked")))
        << "back in the store once it answers";
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_EQ(vault::platform_store()->lookup(service, "b"),
              QStringLiteral("written-while-locked"));
    EXPECT_EQ(log.count(QStringLiteral("the secret store answers again")), 1);
}

// A daemon without any keyring yet: storing into the default collection would mean creating it,
// which asks for a new password.
TEST_F(VaultOwnBus, WithoutAKeyringWritesGoToTheFileInsteadOfAskingForOne) {
    // Unlike the test above, no earlier start(true) has made a login keyring, so the daemon has
    // nowhere to store.
    ASSERT_TRUE(keyring.start(false));
    EXPECT_FALSE(vault::set(service, "a", QStringLiteral("x")));
    EXPECT_EQ(vault::get(service, "a"), QStringLiteral("x"));
    EXPECT_EQ(file_entries().size(), 1);
    EXPECT_EQ(prompter.calls(), 0) << "something asked to create a keyring";
    EXPECT_FALSE(keyring.locked().has_value()) << "no login keyring was made";
}

// A store that takes every call and answers none: each call gives up at its deadline and the
// secrets go where they go without a store.
TEST_F(VaultOwnBus, AStoreThatNeverAnswersGivesUpAtTheDeadline) {
    // Takes the Secret Service's own bus name, so the vault's calls reach it and wait for a reply.
    SilentService silent(bus, "org.freedesktop.secrets");
    ASSERT_TRUE(silent.owns_name());
    // A short deadline keeps the test quick, as several calls below run into it; the warning
    // further down names the same 300 ms.
    vault::use_store(vault::platform_store(std::chrono::milliseconds(300)));
    LogCapture log;

    EXPECT_THROW(vault::get(service, "a"), vault::StoreLocked) << "unanswered, not empty";
    EXPECT_GT(silent.calls(), 0) << "the call did not reach the silent store";
    EXPECT_FALSE(vault::set(service, "a", QStringLiteral("kept-in-file")));
    // The store still does not answer, but the value in the file is enough, so nothing is thrown
    // this time.
    EXPECT_EQ(vault::get(service, "a"), QStringLiteral("kept-in-file"));
    vault::remove(service, "a");
    EXPECT_EQ(vault::get(service, "a"), QString());
    // The silent store may still hold the secret: only the removal waits in the file.
    EXPECT_EQ(file_entries(), (QJsonObject{{service + "/a", QJsonValue::Null}}));
    EXPECT_EQ(log.count(QStringLiteral("WARNING vault: vault: the secret store did not answer "
                                       "within 300 ms")),
              1)
        << "told once while it stays silent";
    EXPECT_EQ(log.count(QStringLiteral("kept-in-file")), 0);
}

} // namespace

/*
 * Checks how the unattended-access password and the passwords remembered per code are written,
 * read back and removed. The fixture gives the process a temporary configuration directory and a
 * base URL with its own process id, then initialises appenv, so the secret entry, the settings
 * flag and the fallback file belong to this run. Unattended access has two halves, the flag in the
 * settings and a key with its salt in the secret store: enabled() needs both, while key_and_salt()
 * ignores the flag. Damaged entries are fed in as parametrised cases, and the last test swaps in a
 * store that throws.
 */
#include "session/passwords.h"

#include "app/appenv.h"
#include "app/vault.h"
#include "link/protocol.h"

#include "support/test_support.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testing_support::ScopedEnv;

namespace {

class Passwords : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty())
            << "needs a D-Bus session with a Secret Service: run through scripts/test";
        // The environment members are constructed before SetUp runs, so init already sees the
        // temporary directory and the per-process URL.
        appenv::init({});
    }
    // Runs while the environment overrides are still in place, so the names resolve to the entries
    // this test wrote. The secret store is not part of the temporary directory, so its entries
    // have to be removed by hand.
    void TearDown() override {
        Unattended::clear();
        RememberedPasswords::forget(QStringLiteral("123456789"));
    }

    // Everything this test wrote: secret store entry, fallback file and settings file.
    QString stored_everywhere() const {
        QString all = vault::get(passwords::_pw_service(), QStringLiteral("host"));
        // Hidden files are asked for explicitly because the iterator otherwise skips them, and a
        // password leaked there would go unnoticed.
        QDirIterator files(tmp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext())
            all += testing_support::read_text(files.next());
        return all;
    }

    // Declared before config, whose initialiser reads its path; members are built in declaration
    // order.
    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
    // Each base URL has its own secrets: one per test process keeps parallel tests apart.
    ScopedEnv url{
        "QUORL_BASE_URL",
        QStringLiteral("http://127.0.0.1:%1/").arg(QCoreApplication::applicationPid()).toUtf8()};
};

TEST_F(Passwords, ServiceNameFollowsModeAndServiceAddress) {
    // The slash that ends the base URL is not part of the name: a URL ending in :4242/ gives a
    // name ending in :4242.
    EXPECT_EQ(passwords::_pw_service(), QStringLiteral("quorl_vurn-pw@http://127.0.0.1:%1")
                                            .arg(QCoreApplication::applicationPid()));
    appenv::init({QStringLiteral("--support")});
    EXPECT_TRUE(
        passwords::_pw_service().startsWith(QLatin1String("quorl_vurn_support-pw@http://")));
    // Back to the normal mode, since TearDown builds the service name again.
    appenv::init({});
}

TEST_F(Passwords, SetPasswordKeepsOnlyTheDerivedKeyAndItsSalt) {
    Unattended::set_password(QStringLiteral("тайна парола 1"));
    const auto pair = Unattended::key_and_salt();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->first.size(), 32);
    EXPECT_EQ(pair->second.size(), 16);
    EXPECT_EQ(pair->first, protocol::password_key(QStringLiteral("тайна парола 1"), pair->second));
    EXPECT_TRUE(Unattended::enabled());
    // The entry is the key and the salt in hex around a colon: 64 + 1 + 32 = 97 characters.
    EXPECT_EQ(vault::get(passwords::_pw_service(), QStringLiteral("host")),
              QString::fromLatin1(pair->first.toHex() + ':' + pair->second.toHex()));
    EXPECT_TRUE(appenv::settings()->value(QStringLiteral("unattended")).toBool());
    EXPECT_FALSE(stored_everywhere().contains(QStringLiteral("тайна парола 1")));

    Unattended::set_password(QStringLiteral("тайна парола 1"));
    const auto again = Unattended::key_and_salt();
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->second, pair->second) << "a new salt every time";
    EXPECT_NE(again->first, pair->first);
}

TEST_F(Passwords, ClearAndAFlagRemovedByHand) {
    Unattended::set_password(QStringLiteral("x"));
    appenv::settings()->remove(QStringLiteral("unattended"));
    EXPECT_FALSE(Unattended::enabled());
    EXPECT_TRUE(Unattended::key_and_salt().has_value()) << "a host session still asks for it";

    Unattended::set_password(QStringLiteral("x"));
    Unattended::clear();
    EXPECT_FALSE(Unattended::enabled());
    EXPECT_FALSE(Unattended::key_and_salt().has_value());
    EXPECT_FALSE(appenv::settings()->contains(QStringLiteral("unattended")));
}

struct EntryCase {
    const char* name;
    QString entry;
    bool usable;
};

class HostEntry : public Passwords, public testing::WithParamInterface<EntryCase> {};

TEST_P(HostEntry, DamagedMeansNoPassword) {
    // Set by hand so that the entry alone decides the outcome of enabled().
    appenv::settings()->setValue(QStringLiteral("unattended"), true);
    vault::set(passwords::_pw_service(), QStringLiteral("host"), GetParam().entry);
    EXPECT_EQ(Unattended::key_and_salt().has_value(), GetParam().usable);
    EXPECT_EQ(Unattended::enabled(), GetParam().usable) << "the flag alone is not enough";
}

const QString KEY_HEX = QString(64, QLatin1Char('a'));
const QString SALT_HEX = QString(32, QLatin1Char('0'));

// A usable entry is exactly 32 key bytes and 16 salt bytes in hex of either case. Cutting one salt
// digit leaves 31, which is not a whole number of bytes; 62 key digits are valid hex but give 31
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostEntry,
    testing::Values(EntryCase{"good", KEY_HEX + ":" + SALT_HEX, true},
                    EntryCase{"upper_case_hex", KEY_HEX.toUpper() + ":" + SALT_HEX, true},
                    EntryCase{"missing", "", false},
                    EntryCase{"no_colon", KEY_HEX + SALT_HEX, false},
                    EntryCase{"bad_key_hex", QString(64, QLatin1Char('g')) + ":" + SALT_HEX, false},
                    EntryCase{"odd_salt_hex", KEY_HEX + ":" + SALT_HEX.chopped(1), false},
                    EntryCase{"empty_sides", ":", false},
                    EntryCase{"short_key", KEY_HEX.left(62) + ":" + SALT_HEX, false},
                    EntryCase{"second_colon", KEY_HEX + ":" + SALT_HEX + ":00", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Passwords, RememberedPasswordsPerCode) {
    const QString code = QStringLiteral("123456789");
    EXPECT_EQ(RememberedPasswords::get(code), QString());
    RememberedPasswords::forget(code); // never stored: nothing happens
    RememberedPasswords::set(code, QStringLiteral("първа"));
    RememberedPasswords::set(code, QStringLiteral("втора"));
    EXPECT_EQ(RememberedPasswords::get(code), QStringLiteral("втора"));
    EXPECT_EQ(RememberedPasswords::get(QStringLiteral("987654321")), QString());
    RememberedPasswords::forget(code);
    EXPECT_EQ(RememberedPasswords::get(code), QString());
}

// A store that is locked and says so on every call.
class LockedStore : public vault::SystemStore {
public:
    QString lookup(const QString&, const QString&) override {
        throw vault::StoreLocked("the secret store is locked");
    }
    void store(const QString&, const QString&, const QString&) override {
        throw vault::StoreLocked("the secret store is locked");
    }
    void clear(const QString&, const QString&) override {
        throw vault::StoreLocked("the secret store is locked");
    }
};

// Host sessions and dialling read these on the GUI thread: a locked store must read as "no
// password" there, never escape as an error.
TEST_F(Passwords, ALockedStoreReadsAsNoPasswordUnlessTheFileHasOne) {
    vault::use_store(std::make_unique<LockedStore>());
    appenv::settings()->setValue(QStringLiteral("unattended"), true);
    EXPECT_FALSE(Unattended::key_and_salt().has_value());
    EXPECT_FALSE(Unattended::enabled());
    EXPECT_EQ(RememberedPasswords::get(QStringLiteral("123456789")), QString());

    // Written while locked, they are kept in the file and read from there.
    Unattended::set_password(QStringLiteral("x"));
    RememberedPasswords::set(QStringLiteral("123456789"), QStringLiteral("запомнена"));
    EXPECT_TRUE(Unattended::enabled());
    EXPECT_EQ(RememberedPasswords::get(QStringLiteral("123456789")), QStringLiteral("запомнена"));
    Unattended::clear();
    RememberedPasswords::forget(QStringLiteral("123456789"));
    // Takes the throwing store out again before TearDown calls clear() and forget(), and before
    // another test in this process uses the vault.
    vault::use_store(nullptr);
}

} // namespace

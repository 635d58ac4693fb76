// The Windows system services the program uses, against the real calls: Credential Manager,
// the Run key, MachineGuid, the Downloads known folder, the no-replace rename, the update's
// swap of the program file and the opening of an update that is an installer package.

#include "app/appenv.h"
#include "app/autostart.h"
#include "app/platform.h"
#include "app/vault.h"
#include "release/installer.h"
#include "service/device.h"
#include "transfer/naming.h"
#include "transfer/rename.h"

#include "../release/signer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <windows.h>

#include <gtest/gtest.h>

namespace {

// These tests call the real services and check the outcome from outside, through the registry, the
// files on disk or a second process. For that second process they start this test program again
// with "--write-args", and it writes the arguments it got to a file. A file that cannot be opened
// reads as "<missing>", so a failed comparison shows the reason, and the loops that wait for the
// other process can simply read again until its text appears.
QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A failed ASSERT leaves only this helper, not the test that called it. The file is closed, and
// its bytes are flushed, when the QFile goes out of scope.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(CredentialManager, StoresReplacesReadsAndRemovesPerServiceAndUser) {
    const auto store = vault::platform_store();
    // The process id keeps runs at the same time apart. Clearing both entries first covers
    // leftovers of an earlier run that had the same id.
    const QString service = QStringLiteral("vurn-test-%1").arg(GetCurrentProcessId());
    store->clear(service, "device");
    store->clear(service, "other");
    EXPECT_EQ(store->lookup(service, "device"), QString());

    store->store(service, "device", QStringLiteral("токен ü 1"));
    store->store(service, "other", QStringLiteral("second"));
    EXPECT_EQ(store->lookup(service, "device"), QStringLiteral("токен ü 1"));
    store->store(service, "device", QStringLiteral("replaced"));
    EXPECT_EQ(store->lookup(service, "device"), QStringLiteral("replaced"));
    EXPECT_EQ(store->lookup(service, "other"), QStringLiteral("second"));
    // The service name has to match whole: a longer name that starts the same finds nothing.
    EXPECT_EQ(store->lookup(service + "x", "device"), QString());

    store->clear(service, "device");
    EXPECT_EQ(store->lookup(service, "device"), QString());
    EXPECT_EQ(store->lookup(service, "other"), QStringLiteral("second"));
    EXPECT_NO_THROW(store->clear(service, "device")); // a missing entry is no error
    store->clear(service, "other");
}

TEST(CredentialManager, TheVaultKeepsItsSecretsThereNotInTheFallbackFile) {
    QTemporaryDir home;
    qputenv("APPDATA", QDir::toNativeSeparators(home.path()).toLocal8Bit());
    const QString service = QStringLiteral("vurn-vault-%1").arg(GetCurrentProcessId());
    EXPECT_TRUE(vault::set(service, "token", "abc"));
    EXPECT_EQ(vault::get(service, "token"), QStringLiteral("abc"));
    // The value could be read back from either place, so only the absence of this file shows that
    // the fallback was not used.
    EXPECT_FALSE(QFileInfo::exists(appenv::data_dir() + "/vault.json"));
    vault::remove(service, "token");
    EXPECT_EQ(vault::get(service, "token"), QString());
}

TEST(RunKey, EnablingWritesTheQuotedCommandAndDisablingRemovesIt) {
    appenv::init({});
    QSettings run(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
        QSettings::NativeFormat);
    // Starts from a known state, since the entry is in the real Run key of the current user.
    autostart::set_enabled(false);
    EXPECT_FALSE(autostart::is_enabled());
    autostart::set_enabled(true);
    EXPECT_TRUE(autostart::is_enabled());
    // QSettings keeps values in memory, so sync is needed to see what was written through another
    // object.
    run.sync();
    const QString value = run.value(appenv::APP_NAME).toString();
    // Path and argument are each in quotes, so a program path with spaces stays one word of the
    // command line.
    EXPECT_EQ(value, QLatin1Char('"') + platform::executable_path() +
                         QStringLiteral("\" \"--background\""));
    autostart::set_enabled(false);
    run.sync();
    EXPECT_FALSE(run.contains(appenv::APP_NAME));
    EXPECT_NO_THROW(autostart::set_enabled(false));
}

TEST(SystemIdentity, MachineGuidIsTheRawMachineIdAndNamesAreThere) {
    const QString guid = platform::machine_guid();
    // Hex digits of either case in groups of 8, 4, 4, 4 and 12, with no braces around them.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$"))
            .match(guid)
            .hasMatch())
        << guid.toStdString();
    EXPECT_EQ(Device::raw_machine_id(), guid);
    EXPECT_FALSE(platform::login_name().isEmpty());
    const QFileInfo exe(platform::executable_path());
    EXPECT_TRUE(exe.isFile()) << exe.filePath().toStdString();
    // Tied to the name of the test's build target: renaming the target means changing this too.
    EXPECT_EQ(exe.fileName(), QStringLiteral("test_platform_win.exe"));
}

TEST(Downloads, TheKnownFolderHoldsTheReceivingFolder) {
    const QString known = platform::known_downloads_folder();
    ASSERT_FALSE(known.isEmpty());
    EXPECT_TRUE(QDir::isAbsolutePath(known));
    const QString folder = files::downloads_dir();
    // The receiving folder is a direct child of the known folder. cleanPath evens out separators
    // and a trailing slash before the comparison.
    EXPECT_EQ(QDir::cleanPath(QFileInfo(folder).absolutePath()), QDir::cleanPath(known));
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST(Rename, NeverReplacesAnExistingFile) {
    QTemporaryDir dir;
    const QString from = dir.filePath("part"), to = dir.filePath("final.txt");
    write(from, "new");
    QString error;
    write(to, "old");
    // A refused rename has to leave both files as they were and fill in the error.
    EXPECT_EQ(files::rename_no_replace(from, to, &error), files::RenameResult::exists);
    EXPECT_EQ(read(to), "old");
    EXPECT_EQ(read(from), "new");
    EXPECT_FALSE(error.isEmpty());
    QFile::remove(to);
    EXPECT_EQ(files::rename_no_replace(from, to, &error), files::RenameResult::ok);
    EXPECT_EQ(read(to), "new");
    EXPECT_FALSE(QFileInfo::exists(from));
    // A missing source is reported as failed, not as exists, so a caller can tell a taken name
    // from other trouble.
    EXPECT_EQ(files::rename_no_replace(dir.filePath("gone"), dir.filePath("x"), &error),
              files::RenameResult::failed);
}

TEST(PrivateFile, ReplacesTheWholeFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("vault.json");
    platform::write_private_file(path, "first, longer content");
    // The second text is shorter on purpose: written over the first without truncating, it would
    // leave "second longer content".
    platform::write_private_file(path, "second");
    EXPECT_EQ(read(path), "second");
    // No temporary file may stay beside the target.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"vault.json"});
}

TEST(UpdateSwap, TheNewFileTakesTheNameAndTheOldOneStepsAside) {
    QTemporaryDir dir;
    const QString exe = dir.filePath("Vurn.exe"), fresh = dir.filePath("Vurn.new.exe");
    write(exe, "old program");
    write(fresh, "new program");
    // An old file left by an earlier update must not stop the current program from being moved to
    // that name.
    write(dir.filePath("Vurn.old.exe"), "left from before");
    QString error;
    ASSERT_TRUE(release::put_in_place(fresh, exe, &error)) << error.toStdString();
    EXPECT_EQ(read(exe), "new program");
    EXPECT_EQ(read(dir.filePath("Vurn.old.exe")), "old program");
    EXPECT_FALSE(QFileInfo::exists(fresh));

    // A new file that is not there: the running file keeps its name and content.
    EXPECT_FALSE(release::put_in_place(dir.filePath("missing.exe"), exe, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(read(exe), "new program");
}

TEST(UpdateSwap, TheRestartEnvironmentDropsThePluginPaths) {
    // Names are matched without regard to case, so the lower-case plugin path goes too. The entry
    // starting with "=" has an empty name and is dropped as well, and the rest keep their order.
    const QStringList out = release::restart_environment(
        {"PATH=C:\\Windows", "QT_PLUGIN_PATH=C:\\tmp\\plugins", "qt_qpa_platform_plugin_path=x",
         "APPDATA=C:\\Users\\u\\AppData\\Roaming", "=C:=C:\\"});
    EXPECT_EQ(out, (QStringList{"PATH=C:\\Windows", "APPDATA=C:\\Users\\u\\AppData\\Roaming"}));
}

TEST(UpdateSwap, TheRestartedProgramGetsItsArgumentsWholeAndACleanEnvironment) {
    QTemporaryDir dir;
    const QString out = dir.filePath("args.txt");
    // Set here so that the empty value in the child's output shows the variable was removed for
    // it, not merely unset all along.
    qputenv("QT_PLUGIN_PATH", "C:\\somewhere");
    // Windows hands a new process one command line string, so these arguments must survive being
    // quoted and split again: a space, a quote, a backslash at the end and an empty one, which
    // would vanish without quotes.
    const QStringList args{"--write-args", out, "two words", "quote\"inside", "trailing\\", ""};
    QString error;
    ASSERT_TRUE(release::restart_detached(platform::executable_path(), args, &error))
        << error.toStdString();
    qunsetenv("QT_PLUGIN_PATH");
    // The child writes this line last, so once it appears all the arguments are in the file. The
    // wait ends after about 20 seconds.
    for (int i = 0; i < 200 && !read(out).contains("QT_PLUGIN_PATH="); ++i)
        Sleep(100);
    // The flag and the output path are not echoed. The blank line is the empty argument.
    EXPECT_EQ(read(out), QByteArray("two words\nquote\"inside\ntrailing\\\n\nQT_PLUGIN_PATH=\n"));
    EXPECT_FALSE(release::restart_detached(dir.filePath("none.exe"), {}, &error));
    EXPECT_FALSE(error.isEmpty());
}

// A file kind with `command` as its "open" verb (in the classes root: Wine's shell does not read
// the current user's own classes).
void register_kind(const QString& extension, const QString& command) {
    // mid(1) drops the dot: ".vurnpkg" becomes the kind "VurnTestvurnpkg".
    const std::wstring kind = L"VurnTest" + extension.mid(1).toStdWString();
    const std::wstring verb = kind + L"\\shell\\open\\command";
    const std::wstring ext = extension.toStdWString();
    const std::wstring text = command.toStdWString();
    const auto bytes = [](const std::wstring& s) {
        // The registry wants the size in bytes with the closing zero: 15 characters make 16 * 2 =
        // 32.
        return static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t));
    };
    // The null value name means the key's default value. Here it links the extension to its kind,
    // and the next call gives that kind its open command.
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_CLASSES_ROOT, ext.c_str(), nullptr, REG_SZ, kind.c_str(), bytes(kind)),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, verb.c_str(), nullptr, REG_SZ, text.c_str(),
                              bytes(text)),
              ERROR_SUCCESS);
}

// An update that is an installer package, not an ".exe": its kind's handler gets it, the
// sessions are ended and the program ends, and the running file stays as it is (the installer
// replaces it). When no handler opens it, the program carries on.
TEST(UpdatePackage, TheSystemsHandlerGetsItAndTheProgramEndsOtherwiseItCarriesOn) {
    struct Case {
        const char* extension;
        bool handled;
    };
    for (const Case c : {Case{".vurnpkg", true}, Case{".vurnnone", false}}) {
        SCOPED_TRACE(c.extension);
        QTemporaryDir dir;
        const QString exe = dir.filePath("Vurn.exe");
        const QString package = dir.filePath(QStringLiteral("Vurn.new") + c.extension);
        const QString seen = dir.filePath("seen.txt");
        write(exe, "old program");
        write(package, "an installer package");
        // The last "%1" is for the shell, which puts the package's path there. All three texts go
        // into one arg call because it replaces the markers in a single pass; chained calls would
        // take the inserted "%1" for a marker of their own.
        if (c.handled)
            register_kind(c.extension,
                          QStringLiteral("\"%1\" --write-args \"%2\" \"%3\"")
                              .arg(QDir::toNativeSeparators(platform::executable_path()),
                                   QDir::toNativeSeparators(seen), QStringLiteral("%1")));

        const testing_support::ReleaseKey key;
        const QByteArray bytes = read(package);
        // Size, hash and signature are taken from the package's real bytes and the version is
        // above the current one, so the record passes the checks and the outcome depends on the
        // handler alone.
        const QJsonObject record{
            {"version", "0.4.0"},
            {"download_url", "http://127.0.0.1:9/releases/x"},
            {"sha256", QString::fromLatin1(
                           QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())},
            {"size", bytes.size()},
            {"signature", key.sign_file(appenv::APP_CODE, "0.4.0", package)}};
        int sessions_ended = 0;
        bool process_ended = false;
        release::InstallerHooks hooks{[] { return true; }, [](const QString&, const QString&) {},
                                      [&] { ++sessions_ended; }};
        release::InstallerOptions options;
        options.enabled = true;
        options.exe_path = exe;
        options.base_url = QStringLiteral("http://127.0.0.1:9");
        options.current_version = QStringLiteral("0.3.2");
        options.public_key = key.public_b64();
        // Stands in for ending the process, which would otherwise end the test run with it.
        options.end_process = [&] { process_ended = true; };
        // If the package were launched like a program, this would refuse it, and the handled case
        // would fail because the process never ends.
        options.launch = [](const QString&, const QStringList&, QString* error) {
            *error = QStringLiteral("a package is not started as the program");
            return false;
        };
        release::UpdateInstaller installer(hooks, options);
        Q_EMIT installer.update_ready(record, package); // checked, then applied at once

        EXPECT_EQ(process_ended, c.handled);
        // Without a handler no session may be ended, since the program goes on running.
        EXPECT_EQ(sessions_ended, c.handled ? 1 : 0);
        EXPECT_EQ(read(exe), "old program");
        if (c.handled) {
            // The handler is a separate process that may still be starting, so its file is polled
            // for up to about 10 seconds.
            for (int i = 0; i < 100 && !read(seen).contains('\n'); ++i)
                Sleep(100);
            // Only the start is compared, because the plugin path line follows. The child writes
            // its arguments in the local 8-bit encoding, hence toLocal8Bit.
            EXPECT_TRUE(
                read(seen).startsWith(QDir::toNativeSeparators(package).toLocal8Bit() + '\n'))
                << read(seen).toStdString();
        }
    }
}

} // namespace

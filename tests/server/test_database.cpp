// The database file and its companions: they hold second-factor secrets and the hashes of every
// token, so only the service's own user may read them, whatever the umask it was started with.

#include "store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class DatabaseFiles : public ::testing::Test {
protected:
    DatabaseFiles() {
        char dir_template[] = "/tmp/vurn-database-test-XXXXXX";
        dir = mkdtemp(dir_template);
        path = dir + "/service.db";
        // A usual umask, which would leave new files readable by everyone.
        old_umask = ::umask(022);
    }
    ~DatabaseFiles() override {
        ::umask(old_umask);
        fs::remove_all(dir);
    }

    // Permission bits in octal of a file that must be there.
    static std::string mode_of(const std::string& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            return "missing";
        char text[8];
        std::snprintf(text, sizeof text, "%03o", st.st_mode & 0777);
        return text;
    }
    // Something written, so that the write-ahead log and its index exist.
    static void write_one(rv::Store& store, const std::string& code) {
        rv::DeviceRow device;
        device.code = code;
        device.token_hash = "hash-" + code;
        store.begin();
        ASSERT_TRUE(store.insert_device(device));
        store.commit();
    }

    std::string dir;
    std::string path;
    mode_t old_umask = 0;
};

TEST_F(DatabaseFiles, NewFilesAreTheOwnersOnly) {
    const auto store = rv::open_sqlite_store(path);
    write_one(*store, "123456789");
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(mode_of(path + suffix), "600") << suffix;
    EXPECT_EQ(::umask(022), 022u) << "the caller's umask is given back";
}

TEST_F(DatabaseFiles, FilesOfAnOlderStartAreMadeTheOwnersOnly) {
    const auto earlier = rv::open_sqlite_store(path);
    write_one(*earlier, "123456789");
    // As an earlier version left them, with a leftover empty rollback journal beside.
    std::fclose(std::fopen((path + "-journal").c_str(), "w"));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::permissions(path + suffix, static_cast<fs::perms>(0644));

    const auto store = rv::open_sqlite_store(path);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_EQ(mode_of(path + suffix), "600") << suffix;
    write_one(*store, "223456789");
    EXPECT_TRUE(store->device_by_code("123456789")) << "the same database, still readable";
}

} // namespace

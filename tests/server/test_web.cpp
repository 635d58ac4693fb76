// The web viewer's files on the service: the page and its scripts with types of the service's
// choosing, and nothing else from the folder or outside it, however the path is spelled.

#include "service_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using rvtest::ServiceProcess;

namespace {

namespace fs = std::filesystem;

struct Folder {
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("vurn-web-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "web" / "sub");
        put("web/index.html", "<!doctype html><title>page</title>");
        put("web/viewer.js", "export const x = 1;");
        put("web/viewer.css", "body{}");
        put("web/notes.txt", "not part of the page");
        put("web/.hidden.js", "hidden");
        put("web/sub/deep.js", "deeper");
        put("secret.js", "outside the folder");
        fs::create_symlink(root / "secret.js", root / "web" / "link.js");
    }
    ~Folder() { fs::remove_all(root); }
    void put(const std::string& name, const std::string& text) {
        std::ofstream(root / name, std::ios::binary) << text;
    }
    std::string web() const { return (root / "web").string(); }
    fs::path root;
};

std::string get(const ServiceProcess& service, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
           "\r\nConnection: close\r\n\r\n";
}

TEST(WebPage, ThePageAndItsFilesComeWithTheirOwnTypes) {
    Folder folder;
    ServiceProcess service({"--web-dir", folder.web()});
    const struct {
        const char* path;
        const char* type;
        const char* body;
    } served[] = {
        {"/web/", "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"/web/index.html", "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"/web/viewer.js", "text/javascript; charset=utf-8", "export const x = 1;"},
        {"/web/viewer.css", "text/css; charset=utf-8", "body{}"},
        {"/web/viewer.js?v=2", "text/javascript; charset=utf-8", "export const x = 1;"},
    };
    for (const auto& c : served) {
        const auto reply = service.send_bytes(get(service, c.path));
        EXPECT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.content_type, c.type) << c.path;
        EXPECT_EQ(reply.raw, c.body) << c.path;
        EXPECT_NE(reply.headers.find("X-Content-Type-Options: nosniff"), std::string::npos)
            << c.path;
    }
    // The page may run only its own scripts and talk only to this service.
    const auto page = service.send_bytes(get(service, "/web/"));
    EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
              std::string::npos)
        << page.headers;

    const auto bare = service.send_bytes(get(service, "/web"));
    EXPECT_EQ(bare.status, 308);
    EXPECT_NE(bare.headers.find("Location: /web/"), std::string::npos) << bare.headers;
}

TEST(WebPage, NothingElseIsReachable) {
    Folder folder;
    ServiceProcess service({"--web-dir", folder.web()});
    const char* refused[] = {
        "/web/notes.txt",        // in the folder, but no file of a page
        "/web/.hidden.js",       // hidden
        "/web/sub/deep.js",      // below it
        "/web/link.js",          // a link that leads out of it
        "/web/../secret.js",     // above it
        "/web/..%2fsecret.js",   // above it, encoded
        "/web/%2e%2e/secret.js", // the same, dots encoded
        "/web//etc/passwd",      // an absolute path
        "/web/missing.js",       // not there
        "/web/viewer.js/",       // not a folder
        "/web/index.html%00.js", // a NUL
        "/web/INDEX.HTML",       // another name
        "/web/%69ndex.html",     // no decoding either
    };
    for (const char* path : refused) {
        const auto reply = service.send_bytes(get(service, path));
        EXPECT_EQ(reply.status, 404) << path << "\n" << reply.raw;
        EXPECT_EQ(reply.raw.find("outside"), std::string::npos) << path;
    }
    // Only GET: nothing is written there.
    EXPECT_EQ(service.call("POST", "/web/viewer.js", {}, nlohmann::json::object()).status, 404);
}

std::string get_from(const ServiceProcess& service, const std::string& target,
                     const std::string& address) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
           "\r\nX-Forwarded-For: " + address + "\r\nConnection: close\r\n\r\n";
}

std::string register_from(const std::string& address) {
    const std::string body = R"({"name":"Браузър","machine_id":"M","kind":"support"})";
    return "POST /api/vurn/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/json\r\nX-Forwarded-For: " +
           address + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The page's files have a budget per address of their own: past it they are refused, another
// address still gets them, and loading the page leaves the registration it then makes alone,
// which keeps the calls' own limit.
TEST(WebPage, FilesAreLimitedByAddressApartFromTheRegistration) {
    Folder folder;
    ServiceProcess service({"--web-dir", folder.web(), "--trust-proxy", "loopback", "--rate-web",
                            "3", "--rate-public", "1"});
    const std::string me = "203.0.113.5";
    EXPECT_EQ(service.send_bytes(get_from(service, "/web/", me)).status, 200);
    EXPECT_EQ(service.send_bytes(get_from(service, "/web/viewer.js", me)).status, 200);
    EXPECT_EQ(service.send_bytes(register_from(me)).status, 200)
        << "the files took nothing from the registration";
    EXPECT_EQ(service.send_bytes(register_from(me)).status, 429);
    EXPECT_EQ(service.send_bytes(get_from(service, "/web/viewer.css", me)).status, 200)
        << "nor the refused registration from the files";
    const auto refused = service.send_bytes(get_from(service, "/web/viewer.js", me));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.raw.find("export const"), std::string::npos);
    EXPECT_EQ(service.send_bytes(get_from(service, "/web/missing.js", me)).status, 429)
        << "the limit comes before the folder is looked at";
    EXPECT_EQ(service.send_bytes(get_from(service, "/web/", "203.0.113.6")).status, 200);
}

TEST(WebPage, ALimitOfNoneServesEveryRequest) {
    Folder folder;
    ServiceProcess service({"--web-dir", folder.web(), "--rate-web", "0"});
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(service.send_bytes(get(service, "/web/viewer.js")).status, 200) << i;
}

TEST(WebPage, AnEmptyFolderOptionServesNoPage) {
    ServiceProcess service({"--web-dir", ""});
    EXPECT_EQ(service.send_bytes(get(service, "/web/")).status, 404);
    EXPECT_EQ(service.send_bytes(get(service, "/web/viewer.js")).status, 404);
}

TEST(WebPage, WithoutTheOptionThePageBuiltBesideTheServiceIsServed) {
    ServiceProcess service;
    const auto page = service.send_bytes(get(service, "/web/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.raw.find("viewer.js"), std::string::npos);
    EXPECT_EQ(service.send_bytes(get(service, "/web/viewer.js")).content_type,
              "text/javascript; charset=utf-8");
}

} // namespace

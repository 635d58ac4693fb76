// Releases on the service: an administrator publishes a signed file for a product, devices of that
// product are offered the latest one, and the file comes from the service itself.

#include "service_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

using nlohmann::json;
using rvtest::ServiceProcess;

namespace {

// Eighty-six base64 characters. Callers append "==" to make 88, which is well-formed and decodes
// to 64 bytes; no test here checks it against a file's content.
const std::string SIGNATURE(86, 'A');

std::string write(const std::string& path, const std::string& data) {
    // The stream is a temporary, so it is flushed and closed when this statement ends, before a
    // command reads the path. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

std::string temp_file(const std::string& name, const std::string& data) {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The process id keeps test processes running side by side
    // apart; within one process a repeated name overwrites the earlier file.
    return write(std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" +
                     std::to_string(::getpid()),
                 data);
}

std::string publish(const ServiceProcess& service, const std::string& product,
                    const std::string& version, const std::string& file,
                    const std::string& signature = SIGNATURE + "==") {
    return service.admin({"release", "publish", product, version, file, "--signature", signature,
                          "--file-name", "vurn"});
}

TEST(Releases, TheLatestPublishedForTheCallersProductIsOfferedAndServed) {
    ServiceProcess service;
    const auto device = rvtest::register_device(service, "A");
    // With nothing published the call still succeeds, and the release is an explicit null.
    EXPECT_EQ(service.call("GET", "/api/vurn/release/quorl_vurn_linux", device.token).body,
              (json{{"status", true}, {"release", nullptr}}));

    const std::string old_build = temp_file("old", "the old build");
    // The explicit length keeps the NUL byte: 3 + 1 + 6 = 10. Without it the string would end
    // after "new".
    const std::string new_build = temp_file("new", std::string("new\0build\n", 10));
    // The space after the 1 keeps "release 10" from matching.
    EXPECT_NE(publish(service, "quorl_vurn_linux", "0.4.0", old_build).find("release 1 "),
              std::string::npos);
    publish(service, "quorl_vurn_linux", "0.4.1", new_build);
    // Published last and with the highest version, but for another product, so an offer chosen
    // without regard to the product would show 9.9.9.
    publish(service, "quorl_vurn_win", "9.9.9", old_build);

    const auto offer = service.call("GET", "/api/vurn/release/quorl_vurn_linux", device.token);
    ASSERT_EQ(offer.status, 200) << offer.raw;
    const json& r = offer.body.at("release");
    EXPECT_EQ(r.at("version"), "0.4.1");
    EXPECT_EQ(r.at("size"), 10);
    // SHA-256 of the ten bytes, computed by the service from the file.
    EXPECT_EQ(r.at("sha256"), "88c67ca1c65467b912bc9b3863bf74666cd22417fe2844e10d29bae2814f94ca");
    EXPECT_EQ(r.at("signature"), SIGNATURE + "==");
    EXPECT_EQ(r.at("signed_message_version"), "v1");
    EXPECT_EQ(r.at("file_name"), "vurn");
    const std::string prefix = "http://127.0.0.1:" + std::to_string(service.port());
    const std::string url = r.at("download_url");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The substr calls below depend on it.
    ASSERT_EQ(url.rfind(prefix + "/releases/", 0), 0u) << url;

    // The download carries no device token; only the offer needs one.
    const auto file = service.call("GET", url.substr(prefix.size()));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.content_type, "application/octet-stream");
    EXPECT_EQ(file.raw, std::string("new\0build\n", 10));

    // Another name under the same number, or a number never published, is no file.
    EXPECT_EQ(service.call("GET", url.substr(prefix.size()) + "x").status, 404);
    EXPECT_EQ(service.call("GET", "/releases/99/vurn").status, 404);
    EXPECT_EQ(service.call("GET", "/api/vurn/release/quorl_vurn_linux").status, 401)
        << "offers go to known devices";
}

struct RefusedCase {
    const char* name;
    // What follows "release publish". The word FILE stands for a temporary file, whose path is
    // known only when the test runs.
    std::vector<std::string> args;
};

class PublishRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(PublishRefused, StoresNothing) {
    ServiceProcess service;
    const auto device = rvtest::register_device(service, "A");
    std::vector<std::string> args = {"release", "publish"};
    for (const std::string& a : GetParam().args)
        args.push_back(a == "FILE" ? temp_file("build", "x") : a);
    EXPECT_THROW(service.admin(args), std::runtime_error) << "the command fails";
    // The thrown error alone would not show that nothing was kept. Each case names this product,
    // so a stored release would appear here.
    EXPECT_EQ(
        service.call("GET", "/api/vurn/release/quorl_vurn_linux", device.token).body.at("release"),
        nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishRefused,
    testing::Values(
        RefusedCase{"no_signature", {"quorl_vurn_linux", "0.4.0", "FILE"}},
        RefusedCase{"signature_not_base64",
                    {"quorl_vurn_linux", "0.4.0", "FILE", "--signature", "not base64!"}},
        RefusedCase{"version_two_lines",
                    {"quorl_vurn_linux", "0.4.0\n0.5", "FILE", "--signature", "QUJD"}},
        RefusedCase{
            "file_name_with_slash",
            {"quorl_vurn_linux", "0.4.0", "FILE", "--signature", "QUJD", "--file-name", "../vurn"}},
        RefusedCase{"missing_file",
                    {"quorl_vurn_linux", "0.4.0", "/nonexistent/vurn", "--signature", "QUJD"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

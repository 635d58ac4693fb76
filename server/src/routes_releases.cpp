// Releases: the newest one published for a product, and its file. The service only carries a
// release's signature; the program checks it with the key built into it.

#include "service_impl.h"

#include "crypto.h"
#include "log.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace rv {

namespace {

namespace fs = std::filesystem;

bool product_code(const std::string& text) {
    return !text.empty() && text.size() <= 60 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// A file name that stays one path part in the folder and in the address.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name.size() <= 120 && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
           });
}

bool base64_text(const std::string& text) {
    return !text.empty() && text.size() % 4 == 0 &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/' || c == '=';
           });
}

} // namespace

Response Service::Impl::do_release(const Request& request, const std::string& product) {
    const auto row = store->latest_release(product);
    if (!row)
        return {200, {{"status", true}, {"release", nullptr}}};
    // The address the device reached the service by, so that the file is on the service itself.
    std::string scheme = config.public_scheme;
    if (scheme.empty())
        scheme = config.tls_cert.empty() ? "http" : "https";
    const std::string host = request.host.empty() ? config.public_host : request.host;
    return {200,
            {{"status", true},
             {"release",
              {{"version", row->version},
               {"download_url", scheme + "://" + host + "/releases/" + std::to_string(row->id) +
                                    "/" + row->file_name},
               {"signature", row->signature},
               {"sha256", row->sha256},
               {"size", row->size},
               {"signed_message_version", "v1"},
               {"file_name", row->file_name}}}}};
}

Response Service::Impl::do_release_file(const Request& request, const std::string& id,
                                        const std::string& name) {
    limit("download:" + request.peer_address, config.rate_public_per_min);
    const auto release_id = parse_id(id);
    const auto row = release_id ? store->release_by_id(*release_id) : std::nullopt;
    if (!row || row->file_name != name)
        fail(404, "Няма такъв адрес.");
    Response out;
    out.file = row->path;
    return out;
}

ReleaseRow Service::publish_release(const std::string& product, const std::string& version,
                                    const std::string& file, const std::string& signature,
                                    const std::string& file_name) {
    if (!product_code(product))
        throw std::runtime_error("the product code is lower-case letters, digits and _");
    if (version.empty() || version.size() > 40 || version.find('\n') != std::string::npos)
        throw std::runtime_error("the version is one line of up to 40 characters");
    require_utf8("the version", version);
    if (!base64_text(signature))
        throw std::runtime_error("the signature is Base64 text");
    ReleaseRow row;
    row.product = product;
    row.version = version;
    row.signature = signature;
    row.file_name = file_name.empty() ? fs::path(file).filename().string() : file_name;
    if (!plain_file_name(row.file_name))
        throw std::runtime_error("the file name is letters, digits, '.', '-' and '_'");
    // Beside a shared database there is no folder: each instance must reach the same files.
    if (m_config.release_dir.empty() && is_postgres_uri(m_config.db_path))
        throw std::runtime_error("with a PostgreSQL database, --release-dir names the folder "
                                 "every instance reads the release files from");
    const fs::path folder = m_config.release_dir.empty() ? fs::path(m_config.db_path + ".releases")
                                                         : fs::path(m_config.release_dir);
    fs::create_directories(folder);
    // Each publication has a file of its own: an earlier one may still be downloading.
    const fs::path stored = fs::absolute(folder / (random_hex(8) + "-" + row.file_name));
    fs::copy_file(file, stored);
    row.path = stored.string();
    row.sha256 = sha256_file_hex(row.path, row.size);
    row.created_at = m_impl->now();
    m_impl->transaction([&] { m_impl->store->insert_release(row); });
    log(Level::info, "release_published",
        {{"product", product}, {"version", version}, {"release", std::to_string(row.id)}});
    return row;
}

} // namespace rv

// The web viewer's page: the few built files of one folder, each with a type fixed by its
// extension. Nothing outside that folder is reachable: a name is one plain path part.

#include "service_impl.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace rv {

namespace {

namespace fs = std::filesystem;

constexpr std::pair<const char*, const char*> TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
};

const char* type_of(const std::string& name) {
    for (const auto& [ext, type] : TYPES) {
        const std::string e(ext);
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return type;
    }
    return nullptr;
}

bool plain_name(const std::string& name) {
    return !name.empty() && name.size() <= 80 && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
           });
}

} // namespace

Response Service::Impl::do_web_file(const std::string& asked) {
    const std::string name = asked.empty() ? std::string("index.html") : asked;
    const char* type = plain_name(name) ? type_of(name) : nullptr;
    if (config.web_dir.empty() || !type)
        fail(404, "Няма такъв адрес.");
    std::error_code ec;
    const fs::path path = fs::path(config.web_dir) / name;
    // A link could lead out of the folder: only real files in it count.
    if (fs::is_symlink(path, ec) || !fs::is_regular_file(path, ec))
        fail(404, "Няма такъв адрес.");
    Response out;
    out.file = path.string();
    out.content_type = type;
    return out;
}

} // namespace rv

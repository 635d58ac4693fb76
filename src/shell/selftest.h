#pragma once
// Checks the packaged program can run without starting its interface.

#include <QString>

#include <functional>
#include <vector>

namespace selftest {

// One outside library: `check` touches it once and returns its version ("ok" when it reports
// none), or throws with the reason it cannot be used.
struct Library {
    const char* name;
    std::function<QString()> check;
};
// The libraries the program links, in the report's order: WebRTC, ICE, screen grabber, input
// injection, image libraries, HTTPS client, secret store, CA bundle, WebSocket client,
// cryptographic primitives.
std::vector<Library> libraries();

// Writes the report to `path` (replacing it); 0 when every check passed, else 1.
int run(const QString& path, const std::vector<Library>& libraries);
int run(const QString& path);
// One component of the program and what loading it once means; `load` throws when it cannot.
struct Component {
    const char* name;
    std::function<void()> load;
};
// The shell's own components.
std::vector<Component> app_components();

// Loads every component once and prints "name: ok" for each on standard output; 0, or 1 after
// the first that fails.
int import_check(const std::vector<Component>& components);

} // namespace selftest

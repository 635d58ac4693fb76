#pragma once
// Checks the packaged program can run without starting its interface.

#include <QString>

#include <functional>
#include <vector>

namespace selftest {

// Writes the report to `path` (replacing it); 0 when every check passed, else 1.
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

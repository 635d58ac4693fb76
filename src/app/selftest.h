#pragma once
// Checks the packaged program can run without starting its interface.

#include <QString>

namespace selftest {

// Writes the report to `path` (replacing it); 0 when every check passed, else 1.
int run(const QString& path);
// Loads every component once and prints "name: ok" for each on standard output; 0.
int import_check();

} // namespace selftest

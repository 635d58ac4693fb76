#pragma once
// The command line of vurn-rendezvous: its options, and what a misuse of them prints.

#include "service.h"

#include <string>
#include <vector>

namespace rv {

extern const char* const USAGE;

struct Options {
    Config config;
    std::vector<std::string> words; // an administration command, or none: serve
    std::string name, staff, org, message, signature, file_name;
    bool web_dir_given = false; // --web-dir came, even as ""
    bool help = false;          // --help came before any error; the rest was not read
};

// Exits with status 2 on a misuse, after saying what was wrong.
Options parse_options(int argc, char** argv);
[[noreturn]] void usage_error(const std::string& message);

} // namespace rv

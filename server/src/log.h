#pragma once
// One line per event on the standard error stream: UTC time, level, event and key=value fields.
// Callers never pass tokens, passwords or codes that work as secrets.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace rv {

enum class Level { debug, info, warning, error };

void set_log_level(Level level);
void log(Level level, std::string_view event,
         std::initializer_list<std::pair<std::string_view, std::string>> fields = {});

} // namespace rv

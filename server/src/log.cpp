/*
 * Builds each event as one complete line and writes it to standard error with a single call. A
 * line is put together without the lock; the mutex then covers both the level test and the write,
 * so threads do not mix their lines and set_log_level may be called at any time.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace rv {

namespace {
std::mutex g_mutex;
Level g_level = Level::info;

const char* name(Level level) {
    switch (level) {
    case Level::debug:
        return "DEBUG";
    case Level::info:
        return "INFO";
    case Level::warning:
        return "WARNING";
    case Level::error:
        return "ERROR";
    }
    // Reached only by a value outside the enumeration.
    return "INFO";
}

// Quotes values with spaces or quotes so that a line stays one record.
void append_value(std::string& line, const std::string& value) {
    // An empty value is quoted too, so that `key=""` differs from a missing one.
    bool plain = !value.empty();
    for (unsigned char c : value)
        if (c <= ' ' || c == '"' || c == '=')
            plain = false;
    if (plain) {
        line += value;
        return;
    }
    line.push_back('"');
    // The value `say "hi"` becomes `"say \"hi\""`. A line break or other character below the space
    // turns into a space, so a value cannot start a new line. The unsigned type matters: as
    // negative chars, UTF-8 bytes from 0x80 up would pass for control characters.
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            line.push_back('\\');
            line.push_back(static_cast<char>(c));
        } else if (c < ' ') {
            line += ' ';
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    line.push_back('"');
}
} // namespace

void set_log_level(Level level) {
    std::lock_guard lock(g_mutex);
    g_level = level;
}

void log(Level level, std::string_view event,
         std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));
    std::string line = stamp;
    line += ' ';
    line += name(level);
    line += ' ';
    // The event and the keys are written as they are, without quoting, so they must be plain
    // words; only values may come from outside.
    line += event;
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        append_value(line, value);
    }
    line += '\n';
    std::lock_guard lock(g_mutex);
    // The level is read under the mutex that set_log_level takes. A suppressed event has still
    // cost its formatting.
    if (level < g_level)
        return;
    std::fputs(line.c_str(), stderr);
}

} // namespace rv

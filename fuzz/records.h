#pragma once
// The input format of the fuzz targets that take a conversation rather than one message, and
// the switch that records real traffic as their seeds. Header-only and without Qt: the fuzz
// targets, their corpus replay and the tests (client and service) all include it.
//
// A conversation is a run of records: one kind byte (bit 0 set: binary), a big-endian 16-bit
// length, then that many bytes; a record cut short by the end of the input takes what is left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace fuzzing {

struct Record {
    bool binary = false;
    std::string_view bytes;
};

inline std::vector<Record> split_records(const std::uint8_t* data, std::size_t size) {
    std::vector<Record> out;
    std::size_t at = 0;
    while (at < size) {
        const bool binary = (data[at] & 1) != 0;
        std::size_t length = 0;
        if (at + 3 <= size)
            length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at = std::min(size, at + 3);
        length = std::min(length, size - at);
        out.push_back({binary, std::string_view(reinterpret_cast<const char*>(data) + at, length)});
        at += length;
    }
    return out;
}

inline std::string record_bytes(bool binary, std::string_view bytes) {
    bytes = bytes.substr(0, 0xffff);
    std::string out;
    out.push_back(binary ? '\1' : '\0');
    out.push_back(static_cast<char>((bytes.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(bytes.size() & 0xff));
    out.append(bytes);
    return out;
}

// ---- recording seeds from the tests ----------------------------------------------------------

// Files of a target beyond this many are not written, nor bytes of one file beyond this size:
// a seed corpus stays small.
inline constexpr int RECORD_FILES_MAX = 40;
inline constexpr std::size_t RECORD_BYTES_MAX = 4096;

// The folder named by VURN_RECORD_CORPUS, or empty when recording is off.
inline std::filesystem::path record_root() {
    const char* root = std::getenv("VURN_RECORD_CORPUS");
    return root && *root ? std::filesystem::path(root) : std::filesystem::path();
}

inline bool recording() {
    return !record_root().empty();
}

// One input of `target`, in a file named by its content; inputs past the cap are dropped.
inline void record(const std::string& target, std::string_view input) {
    const std::filesystem::path root = record_root();
    if (root.empty())
        return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::filesystem::path folder = root / target;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int files = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++files;
    input = input.substr(0, RECORD_BYTES_MAX);
    const std::filesystem::path file =
        folder / ("rec-" + std::to_string(std::hash<std::string_view>{}(input)));
    if (files >= RECORD_FILES_MAX || std::filesystem::exists(file))
        return;
    // A name of this process's own keeps two processes from writing one file at once.
    const std::filesystem::path part = file.string() + ".part" + std::to_string(::getpid());
    std::ofstream(part, std::ios::binary).write(input.data(), std::streamsize(input.size()));
    std::filesystem::rename(part, file, ec);
}

// A conversation being recorded: its records go to one file when it is written out.
class Conversation {
public:
    // `prefix` leads the file (the file target's choice of side, say).
    explicit Conversation(std::string target, std::string prefix = {})
        : m_target(std::move(target)), m_prefix(std::move(prefix)) {}
    ~Conversation() { flush(); }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    void add(bool binary, std::string_view bytes) {
        std::lock_guard lock(m_mutex);
        if (m_bytes.size() < RECORD_BYTES_MAX)
            m_bytes += record_bytes(binary, bytes.substr(0, RECORD_BYTES_MAX));
    }
    void flush() {
        std::lock_guard lock(m_mutex);
        if (!m_bytes.empty())
            record(m_target, m_prefix + m_bytes);
        m_bytes.clear();
    }

private:
    std::string m_target;
    std::string m_prefix;
    std::mutex m_mutex;
    std::string m_bytes;
};

} // namespace fuzzing

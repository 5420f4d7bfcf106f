#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

#include "base/file.hpp"
#include "hamlib/hamlib.hpp"

namespace kelvorn::hamlib {

namespace {

// A small file of /proc, read whole; empty when it cannot be read.
std::string proc_file(std::uint32_t pid, const char* name) {
    std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
    if (!in) return {};
    std::string text;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text.size() > 65'536 ? std::string() : text;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::filesystem::path record_folder(const std::filesystem::path& fallback) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::filesystem::path(runtime) / "kelvorn";
    return fallback / "run";
}

bool private_folder(const std::filesystem::path& folder) noexcept {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::filesystem::path record_path(const std::filesystem::path& folder, Tool tool, std::uint16_t port) {
    return folder / fmt::format("{}-{}.pid", program(tool), port);
}

std::optional<std::uint64_t> start_time(std::uint32_t pid) noexcept {
    try {
        struct stat st {};
        if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
        const std::string stat = proc_file(pid, "stat");
        // The name in parentheses may hold blanks and parentheses of its own.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::string_view rest = std::string_view(stat).substr(close + 1);
        // Field 22 is the 20th after the name (fields 3, 4, ...).
        for (int field = 3;; ++field) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            const std::size_t end = rest.find(' ');
            const std::string_view word = rest.substr(0, end);
            if (word.empty()) return std::nullopt;
            if (field == 22) return number<std::uint64_t>(word);
            if (end == std::string_view::npos) return std::nullopt;
            rest.remove_prefix(end);
        }
    } catch (...) {
        return std::nullopt;
    }
}

bool write_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port, std::uint32_t pid) noexcept {
    try {
        const std::optional<std::uint64_t> started = start_time(pid);
        if (!started || !private_folder(folder)) return false;
        base::write_file_atomic(record_path(folder, tool, port), fmt::format("{} {}", pid, *started), 0600);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<Record> read_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port) noexcept {
    try {
        if (!private_folder(folder)) return std::nullopt;
        const std::string text = base::read_file(record_path(folder, tool, port), 256);
        const std::size_t blank = text.find(' ');
        if (blank == std::string::npos) return std::nullopt;
        const auto pid = number<std::uint32_t>(std::string_view(text).substr(0, blank));
        const auto started = number<std::uint64_t>(std::string_view(text).substr(blank + 1));
        if (!pid || !started || *pid == 0) return std::nullopt;
        return Record{*pid, *started};
    } catch (...) {
        return std::nullopt;
    }
}

void remove_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port) noexcept {
    std::error_code ignored;
    std::filesystem::remove(record_path(folder, tool, port), ignored);
}

bool own_leftover(const Record& record, Tool tool, std::uint16_t port) noexcept {
    try {
        if (start_time(record.pid) != record.start_time) return false;
        const std::string cmdline = proc_file(record.pid, "cmdline");
        std::vector<std::string_view> argv;
        for (std::string_view rest = cmdline; !rest.empty();) {
            const std::size_t nul = rest.find('\0');
            argv.push_back(rest.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
        if (argv.empty()) return false;
        const std::string_view first = argv.front();
        const std::size_t slash = first.rfind('/');
        if (first.substr(slash == std::string_view::npos ? 0 : slash + 1) != program(tool)) return false;
        const std::string port_argument = fmt::format("--port={}", port);
        bool has_port = false, has_address = false;
        for (std::size_t i = 1; i < argv.size(); ++i) {
            has_port = has_port || argv[i] == port_argument;
            has_address = has_address || argv[i] == "--listen-addr=127.0.0.1";
        }
        return has_port && has_address;
    } catch (...) {
        return false;
    }
}

}  // namespace kelvorn::hamlib

/*
 * Builds the command line of the Hamlib programs, finds them on disk and runs one for its output.
 * search_folders fixes the order of places to look and locate_in takes the first hit; locate joins
 * the two for a caller that has only an optional folder. The daemon's supervisor uses the same
 * pieces, but keeps its folder list between attempts.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/core.h>

#include "hamlib/hamlib.hpp"
#include "i18n/i18n.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::hamlib {

std::vector<std::string> arguments(Tool tool, const Spec& spec, std::uint16_t port) {
    std::vector<std::string> out;
    out.push_back(fmt::format("--model={}", spec.launch.model));
    // A device of nothing but blanks counts as none and its option is left out, as is the speed
    // when it is 0.
    const std::string_view device = unicode::trim(spec.launch.device);
    if (!device.empty()) out.push_back(fmt::format("{}={}", tool == Tool::rig ? "--rig-file" : "--rot-file", device));
    if (spec.launch.speed != 0) out.push_back(fmt::format("--serial-speed={}", spec.launch.speed));
    out.push_back(fmt::format("--port={}", port));
    out.push_back("--listen-addr=127.0.0.1");
    return out;
}

// Both limits go into one option: -180 and 180 give --set-conf=min_az=-180,max_az=180.
std::string limits_argument(std::int16_t minimum, std::int16_t maximum) {
    return fmt::format("--set-conf=min_az={},max_az={}", minimum, maximum);
}

std::vector<std::string> search_folders(const std::optional<std::string>& folder,
                                        const std::optional<std::string>& path_text) {
    std::vector<std::string> out;
    if (folder) out.push_back(*folder);
    if (path_text) {
        std::string_view rest = *path_text;
        for (;;) {
            const std::size_t colon = rest.find(':');
            // Without a further colon, substr takes the whole rest. An empty entry means the
            // current folder, as in a shell, so ":/opt/bin" gives "." and then "/opt/bin".
            const std::string_view entry = rest.substr(0, colon);
            out.push_back(entry.empty() ? "." : std::string(entry));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // These come last, so a program in the chosen folder or on PATH wins over the usual places.
    for (const char* fixed : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) out.push_back(fixed);
    return out;
}

std::optional<std::string> locate_in(Tool tool, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / program(tool);
        struct stat st {};
        // stat follows symbolic links, so a link to the program counts, while a directory of the
        // same name is passed over.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate.string();
    }
    return std::nullopt;
}

std::optional<std::string> locate(Tool tool, const std::optional<std::string>& folder) {
    const char* path = std::getenv("PATH");
    // An unset PATH adds no folders, whereas one that is set but empty has a single empty entry
    // and adds ".".
    return locate_in(tool, search_folders(folder, path ? std::optional<std::string>(path) : std::nullopt));
}

std::string install_hint(Tool tool) {
    const std::string_view name = program(tool);
    return i18n::text(
        fmt::format("Nie znaleziono programu {}. Zainstaluj Hamlib: sudo apt install libhamlib-utils (Debian, "
                    "Ubuntu, Mint), sudo dnf install hamlib (Fedora) albo sudo pacman -S hamlib (Arch). Jeśli "
                    "Hamlib jest w innym folderze, wskaż ten program.",
                    name),
        fmt::format("{} was not found. Install Hamlib: sudo apt install libhamlib-utils (Debian, Ubuntu, Mint), sudo "
                    "dnf install hamlib (Fedora) or sudo pacman -S hamlib (Arch). If Hamlib is in another folder, "
                    "point to the program.",
                    name));
}

bounded_process::Output capture(const std::string& program, const std::vector<std::string>& args) {
    bounded_process::Command command(program);
    command.args(args);
    // Has to come before the process starts, since it changes the command the child is launched
    // from.
    bounded_process::remove_appimage_libraries(command);
    return bounded_process::output(command, bounded_process::Duration(CAPTURE_TIME_MS), CAPTURE_BYTES);
}

}  // namespace kelvorn::hamlib

/*
 * Builds the list of serial devices a user can choose from. Names under the by-id folder are taken
 * first and their real targets remembered, so the later pass over the device folder can leave out
 * terminals already offered. Both passes get their label from the USB attributes that sysfs holds
 * for the terminal. Folders, links and attributes that cannot be read shorten the list or the
 * label instead of failing the call.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/error.hpp"
#include "base/file.hpp"
#include "hamlib/models.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::hamlib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t ATTRIBUTE_BYTES = 4096;

bool regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Trimmed because sysfs ends its values with a newline. An attribute that is missing or unreadable
// counts as empty, and the label then leaves it out.
std::string attribute(const fs::path& p) {
    if (!regular(p)) return {};
    try {
        return std::string(unicode::trim(base::read_file(p, ATTRIBUTE_BYTES)));
    } catch (const Error&) {
        return {};
    }
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The entries of a folder, none when it cannot be read.
std::vector<fs::directory_entry> entries(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An error midway ends the loop through `ec`; the entries gathered before it are kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
    return out;
}

}  // namespace

void SerialPort::write(json::Writer& w) const {
    w.begin_object();
    w.member("device", device);
    w.member("label", label);
    w.end_object();
}

About sysfs_about(std::string_view name, const fs::path& sys) {
    std::error_code ec;
    // Resolved first, so that the climb below goes through the real device tree and not through
    // the class folder, where parents would lead away from the USB device.
    fs::path folder = fs::canonical(sys / std::string(name) / "device", ec);
    if (ec) return {};
    for (;;) {
        if (regular(folder / "idVendor")) return About{attribute(folder / "serial"), attribute(folder / "product")};
        // The root is its own parent, so without this stop a terminal that is not on USB would
        // loop forever.
        if (!folder.has_relative_path()) return {};
        folder = folder.parent_path();
    }
}

std::string label(std::string_view name, const About& about) {
    std::vector<std::string_view> parts;
    const std::string_view serial = unicode::trim(about.serial);
    const std::string_view product = unicode::trim(about.product);
    if (!serial.empty()) parts.push_back(serial);
    if (!product.empty() && !same_ignoring_ascii_case(product, serial)) parts.push_back(product);
    if (parts.empty()) return std::string(name);
    std::string out;
    for (std::string_view p : parts) {
        if (!out.empty()) out += " · ";
        out += p;
    }
    return out + " (" + std::string(name) + ")";
}

std::vector<SerialPort> serial_ports(const PortRoots& roots) {
    std::vector<SerialPort> ports;
    std::set<fs::path> targets;
    for (const fs::directory_entry& e : entries(roots.by_id)) {
        std::error_code ec;
        // A link whose target is gone fails here and is not offered.
        const fs::path target = fs::canonical(e.path(), ec);
        if (ec) continue;
        const std::string name = target.filename().string();
        ports.push_back({e.path().string(), label(name, sysfs_about(name, roots.sys))});
        targets.insert(target);
    }
    for (const fs::directory_entry& e : entries(roots.dev)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("ttyUSB") && !name.starts_with("ttyACM") && !name.starts_with("ttyAMA")) continue;
        std::error_code ec;
        const fs::path resolved = fs::canonical(e.path(), ec);
        // Targets are stored resolved, so an entry that is itself a link matches only through
        // `resolved`.
        if (targets.count(e.path()) || (!ec && targets.count(resolved))) continue;
        ports.push_back({e.path().string(), label(name, sysfs_about(name, roots.sys))});
    }
    std::vector<std::string> keys;
    for (const SerialPort& p : ports) keys.push_back(unicode::to_lower(p.label));
    std::vector<std::size_t> order(ports.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Indices are sorted so that `keys` and `ports` stay aligned; equal labels keep by-id names
    // ahead of /dev entries.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<SerialPort> out;
    for (std::size_t i : order)
        if (out.empty() || out.back().device != ports[i].device) out.push_back(std::move(ports[i]));
    return out;
}

}  // namespace kelvorn::hamlib

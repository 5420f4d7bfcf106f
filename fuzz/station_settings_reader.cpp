// Any bytes into the readers of the station hardware settings: the unit of an
// equipment preset, the radio and rotator settings and a daemon launch. What
// reads must come back equal from its compact, canonical and value forms; the
// text and bytes readers must agree exactly, and the buffered-content reader
// must take exactly what the bytes reader takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "equipment/equipment.hpp"

namespace json = kelvorn::json;
namespace equipment = kelvorn::equipment;
namespace hamlib = kelvorn::hamlib;
namespace rig = kelvorn::rig;
namespace rotor = kelvorn::rotor;

namespace {

[[noreturn]] void fault(const char* record, const char* what, std::string_view detail) {
    std::fprintf(stderr, "station_settings_reader %s: %s: %.*s\n", record, what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

template <class T, class F>
std::optional<T> attempt(F&& read, std::string& error) {
    try {
        return read();
    } catch (const kelvorn::Error& e) {
        error = e.full_message();
        return std::nullopt;
    }
}

template <class T>
void check(const char* record, const std::string& doc) {
    std::string bytes_error, text_error;
    auto bytes = attempt<T>([&] { return json::read_bytes<T>(doc); }, bytes_error);
    auto text = attempt<T>([&] { return json::read_text<T>(doc); }, text_error);
    if (bytes.has_value() != text.has_value() || bytes_error != text_error)
        fault(record, "text and bytes readers differ", bytes_error + " | " + text_error);
    if (bytes) {
        try {
            if (!(json::read_bytes<T>(json::compact(*bytes)) == *bytes)) fault(record, "compact round trip", doc);
            if (!(json::read_bytes<T>(json::canonical(*bytes)) == *bytes)) fault(record, "canonical round trip", doc);
            if (!(json::read_content<T>(json::to_value(*bytes)) == *bytes)) fault(record, "value round trip", doc);
        } catch (const kelvorn::Error& e) {
            fault(record, "a written record does not read back", e.full_message());
        }
    }
    std::optional<json::Value> tree;
    try {
        tree = json::parse(doc);
    } catch (const kelvorn::Error&) {
        if (bytes) fault(record, "the record reads but the document does not parse", doc);
        return;
    }
    // A tree also takes {} under an enum name (the rotator's connection), so only
    // one direction is exact: what the bytes reader takes, the tree takes equally.
    std::string content_error;
    auto content = attempt<T>([&] { return json::read_content<T>(*tree); }, content_error);
    if (bytes && !content) fault(record, "buffered content refuses what the bytes reader takes", content_error);
    if (bytes && !(*bytes == *content)) fault(record, "the readers give different records", doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    check<equipment::Hardware>("Hardware", doc);
    check<rig::Preferences>("rig::Preferences", doc);
    check<rotor::Preferences>("rotor::Preferences", doc);
    check<hamlib::RadioLaunch>("RadioLaunch", doc);
    return 0;
}

// Any bytes into the contact reader. A contact that reads must come back equal from
// its compact and canonical texts; a document that parses as JSON must be taken or
// refused by the buffered-content reader exactly as by the bytes reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "fault.hpp"

using kelvorn::Error;
using kelvorn::model::Qso;
namespace json = kelvorn::json;

using kelvorn::fuzz_support::fault;

namespace {

struct Outcome {
    std::optional<Qso> qso;
    std::string error;
};

template <class F>
Outcome attempt(F&& read) {
    Outcome o;
    try {
        o.qso = read();
    } catch (const Error& e) {
        o.error = e.full_message();
    }
    return o;
}

// Finds a " at line L column C" suffix; `at` is where it starts.
bool position_suffix(const std::string& message, std::size_t& at, unsigned long& line, unsigned long& column) {
    at = message.rfind(" at line ");
    if (at == std::string::npos) return false;
    int used = 0;
    return std::sscanf(message.c_str() + at, " at line %lu column %lu%n", &line, &column, &used) == 2 &&
           at + static_cast<std::size_t>(used) == message.size();
}

// Splits the position off a stream message and gives the byte offset it names.
bool split_position(const std::string& doc, std::string& message, std::size_t& offset) {
    std::size_t at = 0;
    unsigned long line = 0, column = 0;
    if (!position_suffix(message, at, line, column)) return false;
    std::size_t start = 0;
    for (unsigned long l = 1; l < line; ++l) {
        start = doc.find('\n', start);
        if (start == std::string::npos) return false;
        ++start;
    }
    message.resize(at);
    offset = start + column;
    return true;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The few forms in which a tree words the same refusal in its own way.
bool same_refusal(const std::string& stream, const std::string& tree) {
    if (stream == tree) return true;
    if (stream == "expected value")
        return ends_with(tree, ", expected string or map") ||
               tree == "invalid value: map, expected map with a single key";
    if (stream == "trailing characters")
        return starts_with(tree, "invalid length ") &&
               (ends_with(tree, " elements in sequence") || ends_with(tree, " element in sequence"));
    return false;
}

void check_round_trip(const Qso& q) {
    const std::string compact = json::compact(q);
    const std::string canonical = json::canonical(q);
    try {
        if (!(json::read_bytes<Qso>(compact) == q)) fault("qso_reader", "compact text reads back to another contact", compact);
        if (!(json::read_bytes<Qso>(canonical) == q)) fault("qso_reader", "canonical text reads back to another contact", canonical);
        if (!(json::read_content<Qso>(json::to_value(q)) == q)) fault("qso_reader", "value form reads back to another contact", compact);
    } catch (const Error& e) {
        fault("qso_reader", "a written contact does not read back", e.full_message());
    }
}

void check_sources_agree(std::string doc) {
    // A tree also takes {} under an enum name, where a stream wants null. Such a
    // place is rewritten to null and both readers asked again, so every other
    // difference still shows.
    for (int round = 0; round < 64; ++round) {
        Outcome bytes = attempt([&] { return json::read_bytes<Qso>(doc); });
        std::optional<json::Value> tree;
        try {
            tree = json::parse(doc);
        } catch (const Error& e) {
            if (bytes.qso) fault("qso_reader", "the contact reads but the document does not parse", e.full_message());
            return;
        }
        Outcome content = attempt([&] { return json::read_content<Qso>(*tree); });
        if (bytes.qso && content.qso) {
            if (!(*bytes.qso == *content.qso)) fault("qso_reader", "the readers give different contacts", doc);
            return;
        }
        if (bytes.qso) fault("qso_reader", "buffered content refuses what the bytes reader takes", content.error);
        std::string message = bytes.error;
        std::size_t offset = 0;
        if (!split_position(doc, message, offset)) fault("qso_reader", "a bytes message without its position", bytes.error);
        if (message == "invalid type: map, expected unit" && offset < doc.size() && doc[offset] == '{') {
            std::size_t close = doc.find_first_not_of(" \t\r\n", offset + 1);
            if (close != std::string::npos && doc[close] == '}' && (content.qso || content.error != message)) {
                doc.replace(offset, close + 1 - offset, "null");
                continue;
            }
        }
        if (content.qso) fault("qso_reader", "buffered content takes what the bytes reader refuses", bytes.error);
        std::size_t at = 0;
        unsigned long line = 0, column = 0;
        if (position_suffix(content.error, at, line, column))
            fault("qso_reader", "a buffered content message with a position", content.error);
        if (!same_refusal(message, content.error))
            fault("qso_reader", "the readers refuse differently", bytes.error + " | " + content.error);
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    Outcome read = attempt([&] { return json::read_bytes<Qso>(doc); });
    if (read.qso) check_round_trip(*read.qso);
    Outcome text = attempt([&] { return json::read_text<Qso>(doc); });
    if (text.qso.has_value() != read.qso.has_value() || text.error != read.error)
        fault("qso_reader", "text and bytes readers differ", read.error + " | " + text.error);
    check_sources_agree(doc);
    return 0;
}

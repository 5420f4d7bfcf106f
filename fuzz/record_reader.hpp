#pragma once
// What every reader of a plain JSON record must hold for any bytes: the text
// and bytes readers agree exactly; what reads comes back equal from its compact,
// canonical and value forms; and the buffered-content reader takes what the
// bytes reader takes, giving the same record.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "fault.hpp"

namespace kelvorn::fuzz_support {

template <class T, class F>
std::optional<T> attempt(F&& read, std::string& error) {
    try {
        return read();
    } catch (const Error& e) {
        error = e.full_message();
        return std::nullopt;
    }
}

// `target` names the fuzz program in a fault, `record` the type read.
template <class T>
void check_record(const char* target, const char* record, const std::string& doc) {
    std::string bytes_error, text_error;
    auto bytes = attempt<T>([&] { return json::read_bytes<T>(doc); }, bytes_error);
    auto text = attempt<T>([&] { return json::read_text<T>(doc); }, text_error);
    if (bytes.has_value() != text.has_value() || bytes_error != text_error)
        fault(target, record, "text and bytes readers differ", bytes_error + " | " + text_error);
    if (bytes) {
        try {
            if (!(json::read_bytes<T>(json::compact(*bytes)) == *bytes))
                fault(target, record, "compact round trip", doc);
            if (!(json::read_bytes<T>(json::canonical(*bytes)) == *bytes))
                fault(target, record, "canonical round trip", doc);
            if (!(json::read_content<T>(json::to_value(*bytes)) == *bytes))
                fault(target, record, "value round trip", doc);
        } catch (const Error& e) {
            fault(target, record, "a written record does not read back", e.full_message());
        }
    }
    std::optional<json::Value> tree;
    try {
        tree = json::parse(doc);
    } catch (const Error&) {
        if (bytes) fault(target, record, "the record reads but the document does not parse", doc);
        return;
    }
    // A tree also takes {} under an enum name, so only one direction is exact:
    // what the bytes reader takes, the tree takes equally.
    std::string content_error;
    auto content = attempt<T>([&] { return json::read_content<T>(*tree); }, content_error);
    if (bytes && !content) fault(target, record, "buffered content refuses what the bytes reader takes", content_error);
    if (bytes && !(*bytes == *content)) fault(target, record, "the readers give different records", doc);
}

}  // namespace kelvorn::fuzz_support

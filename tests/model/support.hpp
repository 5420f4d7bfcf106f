#pragma once
// Shared notation of the model tests. A refused document is written with the mark
// ‸ (U+2038) where the text readers must stop; the expected " at line L column C"
// suffix is computed from the mark, so each case shows its position in place.
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/json.hpp"
#include "model/model.hpp"

namespace kelvorn::model::testing {

inline constexpr std::string_view MARK = "\xe2\x80\xb8";

struct Marked {
    std::string doc;     // the document without the mark
    std::string suffix;  // " at line L column C", empty when the document has no mark
};

inline Marked unmark(std::string_view marked) {
    Marked m;
    std::size_t at = marked.find(MARK);
    if (at == std::string_view::npos) {
        m.doc = std::string(marked);
        return m;
    }
    m.doc = std::string(marked.substr(0, at));
    m.doc += marked.substr(at + MARK.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (marked[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    m.suffix = " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
    return m;
}

enum class Source { text, bytes, content };

inline const char* source_name(Source s) {
    switch (s) {
        case Source::text: return "text";
        case Source::bytes: return "bytes";
        default: return "content";
    }
}

// A read either gives the record or the reader's message.
template <class T>
using Outcome = std::variant<T, std::string>;

template <class T>
Outcome<T> read_via(Source source, const std::string& doc) {
    try {
        switch (source) {
            case Source::text: return json::read_text<T>(doc);
            case Source::bytes: return json::read_bytes<T>(doc);
            default: {
                // The tree is parsed outside the try of the record: a document
                // that does not parse is a fault of the case, not a refusal.
                json::Value tree;
                try {
                    tree = json::parse(doc);
                } catch (const Error& e) {
                    return std::string("<does not parse: ") + e.full_message() + ">";
                }
                return json::read_content<T>(tree);
            }
        }
    } catch (const Error& e) {
        return e.full_message();
    }
}

// The contact with only the six keys that are always required.
inline Qso minimal_qso() {
    Qso q;
    q.station_callsign = "SP1ABC";
    q.call = "DL2XYZ";
    q.operator_ = "SP1ABC";
    q.start_utc = "2024-05-01T12:00:00Z";
    q.band = "20m";
    q.mode = "FT8";
    return q;
}

// A contact with every field set, texts that need escapes included.
inline Qso full_qso() {
    Qso q = minimal_qso();
    q.station_callsign = "SP1ABC/P";
    q.end_utc = "2024-05-01T12:01:30Z";
    q.mode = "MFSK";
    q.submode = "FT4";
    q.frequency_hz = 14080000;
    q.rst_sent = "-10";
    q.rst_rcvd = "+03";
    q.gridsquare = "JO62qm";
    q.my_gridsquare = "JO91ab";
    q.references = {{"POTA", "SP-0001", Side::local}, {"IOTA", "EU-005", Side::remote}};
    q.comment = "Zażółć gęślą\t\x1f a/b \"q\" \\";
    q.fields = {{"QSL_RCVD_VIA", "E"}, {"QSL_RCVD", "Y"}, {"APP_KELVORN_X", "1"}};
    return q;
}

}  // namespace kelvorn::model::testing

// Any bytes as a self-spot form: the text reader and the tree reader agree,
// and a form that reads gives a body whose compact text reads back as JSON
// with every member a string, and problems in a bounded list.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "spotting/spotting.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<spotting::Spot> spot;
    try {
        spot = json::read_text<spotting::Spot>(text);
    } catch (const Error&) {
    }
    if (!spot) return 0;
    // What the stream takes, the tree of the same text takes as the same form.
    try {
        if (!(json::read_content<spotting::Spot>(json::parse(text)) == *spot)) std::abort();
    } catch (const Error&) {
        std::abort();
    }
    if (spot->problems().size() > 6) std::abort();
    const json::Value body = json::parse(json::compact(spot->pota()));
    if (!body.is_object() || body.as_object().size() != 7) std::abort();
    for (const json::Member& m : body.as_object())
        if (!m.value.is_string()) std::abort();
    return 0;
}

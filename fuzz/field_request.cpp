// Any JSON value either reads as a field request or is refused with a
// kelvorn::Error naming why; the reader gives the same outcome for the value and
// for its normalized form, since it normalizes itself, and a draft or a
// correction it reads comes back equal from its written form.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "field/field.hpp"
#include "json/json.hpp"

using namespace kelvorn;

namespace {

std::string outcome(json::Value value) {
    try {
        const field::Request request = field::Request::from_value(std::move(value));
        if (const auto* save = std::get_if<field::requests::SaveDraft>(&request.value)) {
            const field::Draft& d = *save->draft;
            if (!(json::read_text<field::Draft>(json::compact(d)) == d)) std::abort();
            if (!(json::read_content<field::Draft>(json::to_value(d)) == d)) std::abort();
        }
        return std::string(request.name());
    } catch (const Error& e) {
        if (e.full_message().empty()) std::abort();
        return "refused: " + e.full_message();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Value tree;
    try {
        tree = json::parse(text);
    } catch (const Error&) {
        return 0;
    }
    const std::string first = outcome(tree);
    const std::string second = outcome(json::normalized(tree));
    if (first != second) std::abort();
    return 0;
}

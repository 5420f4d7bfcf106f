// Any JSON value either reads as a request or is refused with a kelvorn::Error;
// the reader gives the same outcome for the value and for its normalized form,
// since it normalizes itself.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/request.hpp"
#include "json/json.hpp"

using namespace kelvorn;

namespace {

// The command's index, or the refusal's text.
std::string outcome(json::Value value) {
    try {
        const desktop::Request request = desktop::Request::from_value(std::move(value));
        if (request.index() >= desktop::COMMAND_COUNT) std::abort();
        if (request.values().size() != request.command().fields.size()) std::abort();
        return std::to_string(request.index());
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
    if (outcome(json::normalized(tree)) != first) std::abort();
    return 0;
}

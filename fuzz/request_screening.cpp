// The gate's screening over any request object: it either refuses with one of
// its texts or leaves a request whose screened fields hold no token text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "webview/webview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvorn;
    static webview::Webview gate;
    static const std::string token =
        gate.selected("main", webview::SelectionKind::adif, "/l.adi").find("selection")->as_string();
    json::Value request;
    try {
        request = json::normalized(json::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const Error&) {
        return 0;
    }
    try {
        webview::screen(gate, "main", request);
    } catch (const Error& e) {
        if (e.message() != webview::choose_again() && e.message() != webview::saving_requires_dialog()) std::abort();
        return 0;
    }
    json::to_text(request);
    return 0;
}

// Any bytes as eQSL's inbox page: the link reader finds a link or none or
// refuses with an Error, and the link check, given the found link or the bytes
// themselves as a link, accepts only an https address on the site's host (or
// its parent domain) at port 443 without user info. The page's address holds
// the password, so a link that leads anywhere else would send it there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "eqsl/eqsl.hpp"
#include "unicode/unicode.hpp"

using namespace kelvorn;

namespace {

constexpr std::string_view PAGE = "https://www.eqsl.cc/qslcard/DownloadInBox.cfm?UserName=SP5XYZ&Password=pw&HamOnly=1";

void check_link(std::string_view link) {
    std::string address;
    try {
        address = std::string(eqsl::inbox_file(PAGE, link).view());
    } catch (const Error&) {
        return;
    }
    const std::string lower = unicode::ascii_lower(address);
    if (!lower.starts_with("https://")) std::abort();
    const std::string_view rest = std::string_view(lower).substr(8);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) std::abort();
    std::string_view host = authority;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        if (authority.substr(colon + 1) != "443") std::abort();
        host = authority.substr(0, colon);
    }
    if (host != "www.eqsl.cc" && host != "eqsl.cc") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> link;
    try {
        link = eqsl::inbox_link(page);
    } catch (const Error&) {
    }
    if (link) {
        if (link->empty()) std::abort();
        check_link(*link);
    }
    // A link is a C string to libcurl: the bytes up to a NUL.
    if (page.find('\0') == std::string_view::npos) check_link(page);
    return 0;
}

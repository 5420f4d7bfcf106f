// The readers of outside text in base: UTF-8 checking, UUID parsing and RFC 3339
// parsing. Beyond not crashing, each checks what must hold for every input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "fault.hpp"

using namespace kelvorn;

using kelvorn::fuzz_support::check;

namespace {

void utf8(std::string_view s) {
    const std::size_t bad = base::first_invalid_utf8(s);
    check(base::valid_utf8(s) == (bad == std::string_view::npos));
    if (bad != std::string_view::npos) {
        check(bad < s.size());
        check(base::valid_utf8(s.substr(0, bad)));  // everything before the fault is fine
        check(base::first_invalid_utf8(s.substr(bad)) == 0);
    }
}

void uuid(std::string_view s) {
    try {
        const base::Uuid u = base::Uuid::parse(s);
        const std::string text = u.to_string();
        check(text.size() == 36 && base::Uuid::parse(text) == u);
    } catch (const Error& e) {
        // The message quotes the input; it must stay UTF-8 whatever the input was.
        check(base::valid_utf8(e.message()));
        check(e.message().starts_with("UUID parsing failed: "));
    }
}

void rfc3339(std::string_view s) {
    base::DateTime d;
    try {
        d = base::parse_rfc3339(s);
    } catch (const Error&) {
        return;
    }
    check(d.nanoseconds < 1'000'000'000u);
    check(d.offset_minutes > -24 * 60 && d.offset_minutes < 24 * 60);
    std::string text;
    try {
        text = base::format_utc_millis(d.unix_millis());
    } catch (const Error&) {
        return;  // an offset can move year 0000 or 9999 out of the written range
    }
    const base::DateTime back = base::parse_rfc3339(text);
    check(back.unix_millis() == d.unix_millis() && back.zulu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    utf8(s);
    uuid(s);
    rfc3339(s);
    return 0;
}

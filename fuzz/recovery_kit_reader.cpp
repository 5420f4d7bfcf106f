// The recovery kit reader, which takes files from anywhere, and the checks of
// open that run before and around the derivation. Beyond not crashing: a kit
// read is written back to a text that reads as the same kit, and an error
// message stays UTF-8 whatever the input held. The derivation itself is replaced
// by one that costs nothing, so that every input reaches the cipher quickly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "recovery/kit.hpp"
#include "fault.hpp"

using namespace kelvorn;

using kelvorn::fuzz_support::check;

namespace {

int zero_key(std::uint32_t, std::uint32_t, std::uint32_t, const void*, std::size_t, const void*, std::size_t,
             void* hash, std::size_t hashlen) {
    std::memset(hash, 0, hashlen);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (recovery::set_argon2(&zero_key), true);
    (void)ready;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<recovery::Kit> kit;
    try {
        kit = json::read_text<recovery::Kit>(text);
    } catch (const Error& e) {
        check(base::valid_utf8(e.full_message()));
        return 0;
    }
    const std::string written = recovery::kit_text(*kit);
    const recovery::Kit again = json::read_text<recovery::Kit>(written);
    check(again == *kit);
    check(recovery::kit_text(again) == written);
    try {
        (void)recovery::open(*kit, "passphrase");
    } catch (const Error& e) {
        check(base::valid_utf8(e.full_message()));
    }
    return 0;
}

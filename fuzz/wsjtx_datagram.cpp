// Any bytes as a WSJT-X datagram: the decoder never reads past the bytes, and
// the id and version it gives are well-formed UTF-8; the logged ADIF comes as
// sent, and the import's reading of it (each ill-formed part as one U+FFFD) is
// well-formed and keeps its count of characters, which the field lengths
// count; what the status keeps of an id or a version is bounded and free of
// controls.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "unicode/unicode.hpp"
#include "wsjtx/wsjtx.hpp"

namespace wsjtx = kelvorn::wsjtx;

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void check_shown(std::string_view text) {
    const std::string kept = wsjtx::shown(text);
    require(kept.size() <= wsjtx::NAME_BYTES);
    require(kelvorn::base::valid_utf8(kept));
    for (unsigned char c : kept) require(c >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const wsjtx::Datagram d = wsjtx::decode(bytes);
        std::visit(
            [](const auto& message) {
                require(kelvorn::base::valid_utf8(message.id));
                check_shown(message.id);
            },
            d);
        if (const auto* beat = std::get_if<wsjtx::Heartbeat>(&d)) require(kelvorn::base::valid_utf8(beat->version));
        if (const auto* logged = std::get_if<wsjtx::LoggedAdif>(&d)) {
            std::size_t parts = 0;
            const std::string read = kelvorn::unicode::replace_ill_formed(logged->adif, &parts);
            require(kelvorn::base::valid_utf8(read));
            require(kelvorn::unicode::count_characters(read) == kelvorn::unicode::count_characters(logged->adif));
            require((parts == 0) == kelvorn::base::valid_utf8(logged->adif));
            require(parts > 0 || read == logged->adif);
        }
    } catch (const kelvorn::Error&) {
        // Dropped, as the listener drops it.
    }
    check_shown(bytes);
    return 0;
}

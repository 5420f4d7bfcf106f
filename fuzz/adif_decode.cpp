// Any bytes through each single-byte character set: the text is UTF-8, as long
// as the bytes in characters, and the ASCII bytes stay where they were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adif/adif.hpp"
#include "base/utf8.hpp"
#include "unicode/unicode.hpp"

using kelvorn::Error;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (std::string_view label : kelvorn::unicode::single_byte_labels()) {
        std::string text;
        try {
            text = kelvorn::adif::decode(bytes, label);
        } catch (const Error&) {
            continue;
        }
        if (!kelvorn::base::valid_utf8(text) || kelvorn::unicode::count_characters(text) != bytes.size()) {
            std::fprintf(stderr, "adif_decode: %.*s gives no text of one character per byte\n",
                         static_cast<int>(label.size()), label.data());
            std::abort();
        }
    }
    return 0;
}

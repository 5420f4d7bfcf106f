// The reader of sync bundles, which takes backup files and peer pages. Beyond not
// crashing: a bundle read is written back to a text that reads as the same bundle,
// the message reader agrees with the text reader on every object, and an error
// message stays UTF-8 whatever the input held.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "store/bundle.hpp"
#include "fault.hpp"

using namespace kelvorn;

using kelvorn::fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<store::Bundle> read;
    try {
        read = store::Bundle::from_bytes(text);
    } catch (const Error& e) {
        check(base::valid_utf8(e.full_message()));
    }

    // The tree of the same text, as a peer message hands it over.
    std::optional<json::Value> tree;
    try {
        tree = json::parse(text);
    } catch (const Error&) {
        check(!read);
        return 0;
    }
    std::optional<store::Bundle> from_tree;
    try {
        from_tree = store::Bundle::from_content(*tree);
    } catch (const Error& e) {
        check(base::valid_utf8(e.full_message()));
    }
    // An object the text reader takes, the message reader takes alike; the
    // message reader alone also takes the positional array.
    if (read) check(from_tree && *from_tree == *read);
    if (from_tree && tree->is_object()) check(read.has_value());

    if (read) {
        const std::string written = read->to_json();
        const store::Bundle again = store::Bundle::from_bytes(written);
        check(again == *read);
        check(again.to_json() == written);
    }
    return 0;
}

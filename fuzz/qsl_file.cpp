// Any valid UTF-8 as a received confirmation file: reading never crashes, and
// whatever it takes holds what it promises: every envelope verifies, one
// sender, no claim digest twice, each digest beside its envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "qsl_file/qsl_file.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!base::valid_utf8(text)) return 0;
    std::optional<qsl_file::Parsed> parsed;
    try {
        parsed = qsl_file::parse(text);
    } catch (const Error&) {
        return 0;
    }
    const auto& claims = parsed->file.claims;
    if (claims.empty() || claims.size() > qsl_file::MAX_CLAIMS || parsed->digests.size() != claims.size())
        std::abort();
    std::set<std::string> digests;
    for (std::size_t i = 0; i < claims.size(); ++i) {
        try {
            claims[i].verify();
        } catch (const Error&) {
            std::abort();
        }
        if (claims[i].claim.body.issuer_identity != parsed->sender()) std::abort();
        if (claims[i].digest() != parsed->digests[i] || !digests.insert(parsed->digests[i]).second) std::abort();
    }
    return 0;
}

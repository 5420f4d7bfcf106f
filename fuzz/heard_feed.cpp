// Any bytes as a POTA or a WWFF feed body: only kelvorn::Error escapes a feed
// reader, every row it keeps passes the keep test, and the merge keeps every
// reference code once per row, POTA first, rows newest first.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "heard/heard.hpp"

using namespace kelvorn;

namespace {

constexpr std::int64_t NOW = 1714564800;

std::vector<heard::Heard> rows(std::vector<heard::Heard> (*read)(std::string_view, std::int64_t), std::string_view body) {
    try {
        std::vector<heard::Heard> out = read(body, NOW);
        for (const heard::Heard& h : out)
            if (h.call.empty() || h.band.empty() || NOW - h.at > 3600 ||
                !heard::kept(h.call, h.frequency_hz, h.at, h.comment, NOW))
                std::abort();
        return out;
    } catch (const Error&) {
        return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::vector<std::vector<heard::Heard>> feeds{rows(&heard::pota, body), rows(&heard::wwff, body)};
    const std::vector<heard::Heard> merged = heard::merge(feeds);
    for (std::size_t i = 0; i < merged.size(); ++i) {
        if (i > 0 && merged[i - 1].at < merged[i].at) std::abort();
        std::set<std::string> codes;
        bool others = false;
        for (const heard::HeardReference& r : merged[i].references) {
            if (!codes.insert(r.code).second) std::abort();
            if (r.program != "POTA") others = true;
            else if (others) std::abort();
        }
    }
    return 0;
}

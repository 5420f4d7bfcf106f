/*
 * Small helpers behind the cached contact column: shared counters, the activity lookup, the test
 * of whether patching pays, and the sort word.
 */
#include "desktop/log/contact_column.hpp"

namespace kelvorn::desktop {

ComputeCounts& compute_counts() {
    static ComputeCounts counts;
    return counts;
}

std::string_view activity_of(const model::Qso& qso) {
    const auto it = qso.fields.find(ACTIVITY_ID);
    return it == qso.fields.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::vector<std::uint32_t>> changed_since(const ViewList& old, const ViewList& views) {
    if (old.size() > views.size()) return std::nullopt;
    std::vector<std::uint32_t> changed;
    // With 80 views the limit is 11, so the twelfth changed position gives up.
    const std::size_t limit = views.size() / 8 + 1;
    for (std::size_t i = 0; i < views.size(); ++i)
        if (i >= old.size() || old[i].get() != views[i].get()) {
            changed.push_back(static_cast<std::uint32_t>(i));
            if (changed.size() > limit) return std::nullopt;
        }
    return changed;
}

std::uint64_t leading_word(std::string_view text, std::size_t from) noexcept {
    std::uint64_t word = 0;
    // "AB" read from 0 gives 0x4142000000000000; the unsigned cast keeps bytes above 127 from
    // sign-extending.
    for (std::size_t i = from; i < from + 8; ++i)
        word = (word << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return word;
}

}  // namespace kelvorn::desktop

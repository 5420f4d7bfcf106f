// Any bytes into the readers of Hamlib daemon output: the radio client's line
// rules, the model listing, the version text and the error-line explanations.
// Each answer is checked against what its rule promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "hamlib/daemon.hpp"
#include "hamlib/models.hpp"
#include "rig/client.hpp"
#include "unicode/unicode.hpp"

namespace hamlib = kelvorn::hamlib;
namespace rig = kelvorn::rig;

namespace {

// Runs four independent checks over the same input, each treating it as a different kind of daemon
// text. Frequency, model list, version and error line are read from the whole input, while the
// line rules see it cut at newlines. A broken promise ends in a trap rather than an exception, so
// no handler can swallow it.
void require(bool ok) {
    if (!ok) __builtin_trap();
}

void check_frequency(std::string_view text) {
    const auto hz = rig::frequency(text);
    if (!hz) return;
    require(*hz > 0);
    // Works out the expected number by hand: "+007.5" is cut to "+007", then "007", then "7", so
    // an accepted reading must drop the fraction rather than round it.
    std::string_view digits = text.substr(0, text.find('.'));
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    require(digits == std::to_string(*hz));
}

void check_lines(std::string_view text) {
    rig::Abilities abilities;
    rig::Identity identity;
    std::size_t start = 0;
    // The <= gives empty input, and the end after a final newline, one pass as an empty line.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        // Without a newline nl is npos, and substr clamps the huge count to the rest of the text.
        const std::string_view line = kelvorn::unicode::trim(text.substr(start, nl - start));
        if (const auto pair = rig::pair_of(line)) {
            require(line.find(':') != std::string_view::npos);
            require(pair->first.find(':') == std::string::npos);
        }
        if (const auto code = rig::status_code(line)) require(line.starts_with("RPRT"));
        rig::learn(abilities, line);
        rig::learn(identity, line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Identity gathers across all lines, so this can only be judged after the loop.
    if (!identity.model.empty()) require(!identity.text().empty());
}

void check_models(std::string_view text) {
    const std::vector<hamlib::Model> models = hamlib::parse_models(text);
    for (const hamlib::Model& m : models)
        require(m.maker.find('\n') == std::string::npos && m.name.find('\n') == std::string::npos);
    // Names differing only in case compare equal here, so the id decides their order.
    require(std::is_sorted(models.begin(), models.end(), [](const hamlib::Model& a, const hamlib::Model& b) {
        const auto ka = std::pair{kelvorn::unicode::to_lower(a.maker), kelvorn::unicode::to_lower(a.name)};
        const auto kb = std::pair{kelvorn::unicode::to_lower(b.maker), kelvorn::unicode::to_lower(b.name)};
        return ka != kb ? ka < kb : a.id < b.id;
    }));
    const std::string version = hamlib::parse_version(text);
    require(version.empty() || version.starts_with("Hamlib"));
}

void check_error_line(std::string_view line) {
    if (!kelvorn::base::valid_utf8(line)) return;  // the reader stops at such a line
    (void)hamlib::explain(line, "/dev/ttyUSB0");
    // The cut must be a prefix that never splits a multibyte character.
    const std::string_view cut = hamlib::first_characters(line, hamlib::RECENT_CHARACTERS);
    require(line.starts_with(cut));
    require(kelvorn::base::valid_utf8(cut));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_frequency(text);
    check_lines(text);
    check_models(text);
    check_error_line(text);
    return 0;
}

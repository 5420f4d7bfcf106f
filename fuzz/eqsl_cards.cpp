// Any bytes as an eQSL inbox file: the card reader keeps of each record only
// what pairing reads, all under the account's user, and never more cards than
// the records the text has room for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "eqsl/eqsl.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string user = "SP5XYZ";
    std::vector<eqsl::Card> cards;
    try {
        eqsl::read_cards(text, user, cards);
    } catch (const Error&) {
        return 0;
    }
    // Every record ends with "<EOR>": at most one card per five bytes.
    if (cards.size() > size / 5) std::abort();
    for (const eqsl::Card& card : cards) {
        const model::Qso& q = card.qso;
        if (q.station_callsign != user) std::abort();
        for (const auto& [name, value] : q.fields) {
            if (name != "EQSL_QSLRDATE" && name != "EQSL_AG") std::abort();
            if (name == "EQSL_AG" && value.empty()) std::abort();
        }
    }
    return 0;
}

// Any bytes as a LoTW report: the header's APP_LOTW_LASTQSL peek gives a
// trimmed value of 1 to 19 bytes taken from the header, or none; the record
// reader keeps of each record only what pairing reads, each beside the since
// of its query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "lotw/lotw.hpp"
#include "unicode/unicode.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<std::string> last = lotw::last_reported(text)) {
        if (last->empty() || last->size() > 19 || unicode::trim(*last) != *last) std::abort();
        if (text.find(*last) == std::string_view::npos) std::abort();
    }
    lotw::Reports reports;
    std::vector<std::string> unreadable;
    const std::optional<std::string> since = "2024-01-01";
    try {
        lotw::read_report(text, "SP5XYZ", since, reports, unreadable);
    } catch (const Error&) {
        return 0;
    }
    if (reports.records.size() != reports.query_since.size()) std::abort();
    for (std::size_t i = 0; i < reports.records.size(); ++i) {
        if (reports.query_since[i] != since) std::abort();
        for (const auto& field : reports.records[i].qso.fields)
            if (field.first != "APP_LOTW_RXQSL" && field.first != "QSLRDATE") std::abort();
    }
    return 0;
}

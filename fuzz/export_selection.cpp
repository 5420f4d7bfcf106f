// Any bytes into the export selection reader: the readers agree, what reads
// round-trips, and the pure check never fails with anything but a message.
#include <cstdint>
#include <string>

#include "export/export.hpp"
#include "record_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    kelvorn::fuzz_support::check_record<kelvorn::export_::Selection>("export_selection", "Selection", doc);
    try {
        kelvorn::export_::check_selection(kelvorn::export_::Selection::from_text(doc));
    } catch (const kelvorn::Error&) {
    }
    return 0;
}

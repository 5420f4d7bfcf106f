// Any bytes into the stored export preview's reader: the readers agree and
// what reads comes back equal from its compact form.
#include <cstdint>
#include <string>

#include "export/export.hpp"
#include "record_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelvorn::fuzz_support::check_record<kelvorn::export_::PreparedExport>(
        "export_preview", "PreparedExport", std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

// Any bytes into the export rule source reader (text, bytes and the value
// tree a request carries): the readers agree and what reads round-trips.
#include <cstdint>
#include <string>

#include "export/export.hpp"
#include "record_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelvorn::fuzz_support::check_record<kelvorn::export_::RuleSource>(
        "export_rule_source", "RuleSource", std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

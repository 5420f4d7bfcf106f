// Any bytes into the reader of a filter on its own, as an export selection
// carries it.
#include <cstdint>
#include <string>

#include "record_reader.hpp"
#include "rules/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelvorn::fuzz_support::check_record<kelvorn::rules::Filter>(
        "rule_filter_reader", "Filter", std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

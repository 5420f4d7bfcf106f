// Any bytes into the reader of an evaluation cached in a program report.
#include <cstdint>
#include <string>

#include "record_reader.hpp"
#include "rules/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelvorn::fuzz_support::check_record<kelvorn::rules::Evaluation>(
        "evaluation_reader", "Evaluation", std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

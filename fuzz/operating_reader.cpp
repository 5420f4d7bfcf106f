// Any bytes into the readers of the operating context, the entry form, the preset
// record and the activity. A reference's side is the enum that a buffered tree
// also takes as {}.
#include <cstddef>
#include <cstdint>
#include <string>

#include "operating/operating.hpp"
#include "record_reader.hpp"

namespace operating = kelvorn::operating;
using kelvorn::fuzz_support::check_record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    constexpr const char* target = "operating_reader";
    check_record<operating::Operating>(target, "Operating", doc);
    check_record<operating::Entry>(target, "Entry", doc);
    check_record<operating::PresetRecord>(target, "PresetRecord", doc);
    check_record<operating::Activity>(target, "Activity", doc);
    return 0;
}

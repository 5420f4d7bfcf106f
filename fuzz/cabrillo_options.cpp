// Any bytes into the Cabrillo options reader, as text and as a tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cabrillo/cabrillo.hpp"
#include "record_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    kelvorn::fuzz_support::check_record<kelvorn::cabrillo::Options>("cabrillo_options", "Options", doc);
    return 0;
}

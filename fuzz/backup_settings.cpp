// Any bytes as "backup.json": the lenient reader keeps the record reader's
// promises (every source alike, every written form reads back the same).
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/backup.hpp"
#include "record_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    kelvorn::fuzz_support::check_record<kelvorn::backup::Settings>("backup_settings", "Settings", doc);
    kelvorn::fuzz_support::check_record<kelvorn::backup::Record>("backup_settings", "Record", doc);
    return 0;
}

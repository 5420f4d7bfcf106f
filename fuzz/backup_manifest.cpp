// The first line of anything named like a backup, as the search and pruning
// peek at it: never a crash, a manifest only of the one format, and the
// envelope reader keeping the record reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backup/backup.hpp"
#include "crypto/crypto.hpp"
#include "record_reader.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), size);
    const std::optional<backup::Manifest> m = backup::manifest_of_head(head);
    if (m && m->format != backup::FORMAT) std::abort();
    // Whatever follows the first line changes nothing.
    if (const std::size_t lf = head.find('\n'); lf != std::string::npos && lf < backup::MANIFEST_PEEK) {
        if (backup::manifest_of_head(head.substr(0, lf + 1) + "{{{") != m) std::abort();
    }
    if (size <= 4096) fuzz_support::check_record<crypto::Signed<backup::Manifest>>("backup_manifest", "Manifest", head);
    return 0;
}

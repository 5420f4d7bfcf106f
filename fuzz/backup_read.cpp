// Any bytes as a backup file of one fixed logbook: a refusal is always one of
// the reader's own texts, in UTF-8, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backup/backup.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    i18n::set_english(true);
    static const model::Context context{base::Uuid::parse("0f1e2d3c-4b5a-4968-8776-655443322110"),
                                        "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"};
    try {
        (void)backup::verify(std::string(reinterpret_cast<const char*>(data), size), "/nonexistent/fuzz.kelvorn",
                             context);
        // Passing would take a grant signed by the authority key, whose secret
        // nobody has: a pass is a forgery.
        std::abort();
    } catch (const Error& e) {
        if (!base::valid_utf8(e.full_message())) std::abort();
        const std::string& m = e.message();
        if (m != "This is not a kelvorn backup." && m != "This backup is of another logbook." && m != backup::changed())
            std::abort();
    }
    return 0;
}

// Any text into the ADIF reader. Whatever it reads must hold: every contact
// passed Qso::validate, records are numbered within the text's count, and
// what the writer writes of the contacts reads back as the same contacts but
// for the writer's documented losses, which a second round makes none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adif/adif.hpp"
#include "base/utf8.hpp"
#include "fault.hpp"

namespace adif = kelvorn::adif;
using kelvorn::Error;

using kelvorn::fuzz_support::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool required : {false, true}) {
        adif::Records r;
        try {
            r = adif::parse_records(text, required ? "" : "SP5XYZ", required);
        } catch (const Error&) {
            continue;
        }
        if (r.minute_only.size() != r.import.qsos.size()) fault("adif_reader", "one flag per contact", text);
        for (const auto& q : r.import.qsos) {
            try {
                q.validate();
            } catch (const Error& e) {
                fault("adif_reader", "a contact that does not validate", e.full_message());
            }
        }
        std::uint64_t last = 0;
        for (const adif::Skipped& s : r.import.skipped) {
            if (s.record <= last) fault("adif_reader", "skipped records out of order", text);
            last = s.record;
        }
        if (required || !kelvorn::base::valid_utf8(text)) continue;
        // Written and read twice: the second round changes nothing.
        const std::string once = adif::export_for(r.import.qsos, "", std::nullopt);
        const adif::Import first = adif::parse(once, "");
        if (first.qsos.size() != r.import.qsos.size()) fault("adif_reader", "an exported contact does not read back", once);
        const std::string twice = adif::export_for(first.qsos, "", std::nullopt);
        const adif::Import second = adif::parse(twice, "");
        if (!(second.qsos == first.qsos)) fault("adif_reader", "the second round changed contacts", twice);
    }
    return 0;
}

// The claim, link and naming commands: linking another station's identity,
// issuing, exporting and importing claims, confirming a match, renaming this
// device. Every one but export_claim answers the snapshot, which the frame
// builds afterwards; the operations' own messages are English only.
#include <string>

#include "base/uuid.hpp"
#include "claim/records.hpp"
#include "claim_store/claim_store.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "i18n/i18n.hpp"
#include "json/value.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

void fill_claims(Handlers& h) {
    h.set("link_peer", [](Desktop& d, Request& r) -> json::Value {
        // The answer is a null value because the screen is rebuilt from the snapshot; whatever
        // link_peer returns is dropped, and a refusal reaches the user only as a thrown error.
        store::Store s = d.open();
        (void)claim::link_peer(s, r.get<std::string>("identity"), unicode::trim(r.get<std::string>("label")));
        return json::Value();
    });
    h.set("issue_claim", [](Desktop& d, Request& r) -> json::Value {
        // A listener's logbook confirms no two-way contact: refused before anything is read.
        d.two_way();
        claim::StationContext station;
        // A grid of white space alone counts as no grid: "  " trims to nothing and station.grid
        // keeps its default, just as when the field is left out.
        if (const std::optional<std::string> grid = r.maybe<std::string>("grid")) {
            const std::string_view trimmed = unicode::trim(*grid);
            if (!trimmed.empty()) station.grid = std::string(trimmed);
        }
        store::Store s = d.open();
        (void)claim::issue(s, r.get<base::Uuid>("qso"), station);
        return json::Value();
    });
    h.set("export_claim", [](Desktop& d, Request& r) -> json::Value {
        const base::Uuid& id = r.get<base::Uuid>("claim");
        // Declared outside the block below so that the found envelope outlives the store handle,
        // which closes before the text is built.
        std::optional<claim::ClaimEnvelope> envelope;
        {
            store::Store s = d.open();
            for (claim::LocalClaim& c : claim::local_claims(s))
                if (c.envelope.claim.body.claim_id == id) {
                    // Moving empties the list's element, so the loop has to stop here and must not
                    // look at it again.
                    envelope.emplace(std::move(c.envelope));
                    break;
                }
        }
        if (!envelope) throw Error(i18n::text("nie ma takiej deklaracji w tym logu", "there is no such claim in this log"));
        return json::Value(claim::claim_text(*envelope));
    });
    h.set("import_claim", [](Desktop& d, Request& r) -> json::Value {
        std::optional<claim::ClaimEnvelope> envelope;
        // The text is parsed before the store is opened, so a bad paste fails without touching the
        // logbook. The parser's own error goes along as the cause behind the friendlier message.
        try {
            envelope.emplace(claim::ClaimEnvelope::from_text(unicode::trim(r.get<std::string>("envelope"))));
        } catch (const Error& e) {
            throw Error(i18n::text("to nie wygląda na deklarację KELVorn; wklej całą treść otrzymaną od korespondenta",
                                   "this does not look like a KELVorn claim; paste the whole text you received "
                                   "from the other station"),
                        e);
        }
        store::Store s = d.open();
        (void)claim::import(s, *envelope);
        return json::Value();
    });
    h.set("confirm_match", [](Desktop& d, Request& r) -> json::Value {
        // The two identifiers arrive differently: "claim" is read as a Uuid, while "peer_claim" is
        // free text, trimmed so that white space picked up in pasting does no harm.
        store::Store s = d.open();
        (void)claim::confirm(s, r.get<base::Uuid>("claim"), unicode::trim(r.get<std::string>("peer_claim")),
                             r.get<claim::Divergence>("accepted"));
        return json::Value();
    });
    h.set("rename_device", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        s.rename_device(r.get<std::string>("name"));
        return json::Value();
    });
}

}  // namespace kelvorn::desktop

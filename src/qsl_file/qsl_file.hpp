#pragma once
// QSL confirmation files: one station's signed claims of its contacts with one
// correspondent, carried to that correspondent by any channel, previewed there
// against its log and accepted with the sender's link, the imported claims and
// a proof per chosen pair.
//
// Nothing here keeps state: every operation works on the store the calling
// request opened. Export and accept write in one BEGIN IMMEDIATE transaction
// each (a deferred read-then-write fails at once under WAL when another
// connection committed in between). The device identity, which may wait on the
// keyring, is loaded before the write lock is taken and used by every claim,
// link and proof the call signs.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "claim/records.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/view.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::qsl_file {

inline constexpr std::string_view FORMAT = "kelvorn.qsl-file/1";
inline constexpr std::size_t MAX_BYTES = 2'097'152;
inline constexpr std::size_t MAX_CLAIMS = 250;
inline constexpr std::size_t MAX_LABEL = 64;
inline constexpr std::string_view DEFAULT_NAME = "potwierdzenia.qsl";

// The file as read and written: "format" then "claims" (also the array of the
// two values); nothing else.
struct File {
    std::string format;
    std::vector<claim::ClaimEnvelope> claims;

    static File read(json::Input& in);
    void write(json::Writer& w) const;
};

// A file that passed every check of its reading, with each envelope's claim
// digest beside it.
struct Parsed {
    File file;
    std::vector<std::string> digests;  // one per envelope, in file order

    const std::string& sender() const { return file.claims.front().claim.body.issuer_identity; }
};

// Reads and checks the whole text of a file: the size before any parsing, the
// shape, the format, the number of claims, then per envelope its signature, its
// sender and its digest against the ones before. The first failure is thrown.
Parsed parse(std::string_view text);

// The pretty text of a file: two-space indent, each envelope as its claim text,
// no final line break.
std::string pretty(const File& file);

// The file-safe form of a call: trimmed, ASCII capitals, only A-Z, 0-9 and "-"
// ("/" becomes "-"), everything else dropped.
std::string safe(std::string_view text);

// The name proposed for a file of these contacts: own calls, correspondents and
// the day (or first_last day) joined with "_", ".qsl" appended;
// "potwierdzenia.qsl" when all three are empty. Reads only.
std::string file_name(store::Store& store, std::span<const base::Uuid> ids);

// The file of 1 to 250 own contacts with one correspondent, claims in ascending
// contact id, issuing (and committing) a claim for each contact without a
// current one. Nothing is kept when it fails.
std::string export_file(store::Store& store, std::span<const base::Uuid> ids);

// The own claim committing to the contact's current content (its stored view,
// the record claims commit to), from `local_claims` as claim::local_claims
// lists them; a new claim is issued and stored when none fits.
claim::LocalClaim current_claim(store::Store& store, const base::Uuid& qso_id,
                                std::span<const claim::LocalClaim> local_claims);

// ---- preview and accept ------------------------------------------------------------

struct Entry {
    std::string digest;
    claim::QsoClaim claim;
    std::vector<model::QsoView> candidates;  // in ascending contact id

    void write(json::Writer& w) const;
};

struct Preview {
    std::string identity;
    bool known = false;
    std::vector<std::string> callsigns;  // distinct, ascending
    std::vector<Entry> entries;          // in file order

    void write(json::Writer& w) const;
};

// The views a preview searches, in ascending contact id.
using ViewsById = std::span<const model::QsoView* const>;

// What a received file holds and which own contacts fit each of its claims.
// Reads only. The first form reads every view of the store; the second searches
// the given ones (a cached copy of one committed state).
Preview preview(store::Store& store, std::string_view text);
Preview preview(store::Store& store, std::string_view text, ViewsById views);

// The views, in ascending contact id, of at least every live contact whose
// worked call has one of the given claim::base_call texts (more do no harm):
// a caller that keeps the log by call hands a preview only those, since a
// claim fits no contact that did not work one of its file's senders.
using ViewsOfCalls = std::function<std::vector<const model::QsoView*>(std::span<const std::string> base_calls)>;
Preview preview(store::Store& store, std::string_view text, const ViewsOfCalls& views_of);

// Whether the view is a candidate for the peer claim: live with a current
// contact, a trial own claim of that contact passing the pair test without
// suffix or frequency divergence, and the modes equal but for ASCII case.
bool is_candidate(const model::QsoView& view, const claim::QsoClaim& peer, std::string_view own_identity,
                  const claim::MatchProfile& profile);

// One chosen pair of an accept: "digest", "qso", "expected_heads" (also the
// array of the three); nothing else.
struct Selection {
    std::string digest;
    base::Uuid qso;
    std::vector<std::string> expected_heads;

    static Selection read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Selection&, const Selection&) = default;
};

// Links the sender (when not linked and `recognize`), imports the chosen
// envelopes and records a proof per chosen pair without a current one, all in
// one transaction. The chosen contacts' ids in the order of `selected`.
std::vector<base::Uuid> accept(store::Store& store, std::string_view text, std::span<const Selection> selected,
                               bool recognize);

// The label of an automatic link: the calls joined with ", ", cut to at most
// 64 bytes at a character boundary.
std::string link_label(std::span<const std::string> callsigns);

}  // namespace kelvorn::qsl_file

#pragma once
// The confirmation marks that do not live in a contact's own ADIF fields:
// "QRZ" for a QRZ logbook confirmation the contact holds, "Plik" for a current
// proof of a match with the other station's claim. The log view, exports and the
// confirmation services all mark contacts by these, so one rule serves both a
// caller holding the facade's cached views and one holding only a store.
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "model/view.hpp"

namespace kelvorn::claim {
struct ProofStatus;
}
namespace kelvorn::store {
class Store;
}

namespace kelvorn::qrz {

// Contact id to its marks; contacts without marks have no entry.
using Marks = std::map<base::Uuid, std::vector<std::string>>;

// Marks after "QRZ": a view read with its held confirmations laid over holds
// "QRZ" when it is neither deleted nor in conflict and its current contact's
// APP_KELVORN_QRZ_QSL_RCVD is exactly "Y". The overlay lays exactly the winners
// that still apply, so this is the held QRZ confirmation itself.
bool qrz_confirmed(const model::QsoView& overlaid);

// The marks of views read with their confirmations laid over (the facade's
// cache, Store::views).
Marks marks_of(std::span<const model::QsoView* const> overlaid);

// The contacts that a current station-to-station proof of a cryptographic
// match confirms: each gets "Plik".
std::set<base::Uuid> proven(std::span<const claim::ProofStatus> proofs);

// Adds "Plik" once, after the marks a contact has, to each of `proven` that
// `ids` holds (none: every one).
void add_file_marks(Marks& marks, const std::set<base::Uuid>& proven,
                    const std::optional<std::set<base::Uuid>>& ids = std::nullopt);

// The marks of the contacts `ids` (none: every contact) from the store itself,
// for callers that hold no cached views: one view at a time for a few ids, the
// whole table otherwise, and the proofs as claim::proofs lists them. Ids
// without a view are skipped; a proof that cannot be read fails the call.
Marks statuses_among(store::Store& store, const std::optional<std::set<base::Uuid>>& ids);

}  // namespace kelvorn::qrz

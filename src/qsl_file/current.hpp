#pragma once
// What export and accept share inside the module: the own claims by contact,
// and the device identity loaded at most once per call.
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/uuid.hpp"
#include "claim/records.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "store/identity.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::qsl_file {

// The own claims as claim::local_claims listed them, looked up by contact.
class ClaimIndex {
public:
    explicit ClaimIndex(std::vector<claim::LocalClaim> locals);

    // The first claim of the contact (in list order) committing to `qso`.
    const claim::LocalClaim* fitting(const base::Uuid& qso_id, const model::Qso& qso) const;
    // A claim issued meanwhile, kept for later look-ups.
    const claim::LocalClaim& add(claim::LocalClaim claim);
    const std::vector<claim::LocalClaim>& all() const noexcept { return locals_; }

private:
    std::vector<claim::LocalClaim> locals_;
    std::unordered_map<base::Uuid, std::vector<std::size_t>> by_qso_;
};

// The identity, context and grant the claim operations sign with.
struct Signing {
    std::optional<store::Identity> device;
    std::optional<model::Context> context;
    std::optional<crypto::Signed<model::Grant>> grant;

    bool loaded() const noexcept { return device.has_value(); }
    void load(store::Store& store);
};

// The current contact of a claimable view, or the bilingual refusal.
const model::Qso& claimable(const model::QsoView& view);

// The current claim through the index, issuing with the loaded identity (loaded
// now if it was not).
claim::LocalClaim current_claim(store::Store& store, const base::Uuid& qso_id, ClaimIndex& index, Signing& signing);

}  // namespace kelvorn::qsl_file

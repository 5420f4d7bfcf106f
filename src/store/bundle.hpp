#pragma once
// The one record in which a collection's signed records and events travel between
// its stores: after the manifest line of a backup, as a peer-sync page, and as the
// membership records of an inventory. It has no count, version or format member; its
// shape alone says what it is, so every device must write and read it alike.
#include <string>
#include <string_view>
#include <vector>

#include "claim/records.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "operating/operating.hpp"
#include "rules/rules.hpp"

namespace kelvorn::store {

struct Bundle {
    // In this order in every written form; inside a list, the producer's order.
    std::vector<crypto::Signed<model::Grant>> grants{};
    std::vector<crypto::Signed<model::Revocation>> revocations{};
    std::vector<model::SignedEvent> events{};
    std::vector<crypto::Signed<rules::RulePack>> packs{};
    std::vector<crypto::Signed<claim::PeerLinkRecord>> links{};
    std::vector<crypto::Signed<operating::PresetRecord>> presets{};
    std::vector<crypto::Signed<model::SettingRecord>> settings{};
    std::vector<crypto::Signed<model::RouteRecord>> routes{};
    std::vector<claim::LocalClaim> claims{};
    std::vector<claim::ClaimEnvelope> peer_claims{};
    std::vector<crypto::Signed<claim::PeerMatchProof>> proofs{};

    // An object with any of the eleven keys, each once, in any order; the first
    // four must be there, the others stand for empty lists when absent. Each
    // element is read by the strict reader of its record. Not the array form: a
    // bundle is only ever an object.
    static Bundle read(json::Input& in);
    // A bundle inside a peer message: the same key rules, and also the eleven
    // lists as an array in their order, of which the first four must be given.
    static Bundle read_message(json::Input& in);
    // Every key, always, each with an array (possibly empty); never null.
    void write(json::Writer& w) const;
    // As the value of `key` inside an object being written.
    void write_member(json::Writer& w, std::string_view key) const;

    // One whole JSON text; only blanks may follow ("trailing characters").
    static Bundle from_bytes(std::string_view bytes);
    static Bundle from_text(std::string_view text);
    // Buffered content of a message that was parsed first to find its tag, read
    // as read_message reads it.
    static Bundle from_content(const json::Value& content);

    // The compact text.
    std::string to_json() const;

    friend bool operator==(const Bundle&, const Bundle&) = default;

private:
    // The list of field `index` (in the order above) at the reader's place.
    void read_list(json::Input& in, std::size_t index);
};

}  // namespace kelvorn::store

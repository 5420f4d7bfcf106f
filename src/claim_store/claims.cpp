// The station's own claims and the claims other stations sent.
#include <fmt/core.h>

#include <cctype>
#include <functional>

#include "base/error.hpp"
#include "claim/claim.hpp"
#include "claim_store/claim_store.hpp"
#include "claim_store/rows.hpp"
#include "sqlite/sqlite.hpp"
#include "store/each_row.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::claim {

namespace {

// The contact a claim is issued for: its one current value.
model::Qso claimable(store::Store& store, const base::Uuid& qso_id) {
    const model::QsoView view = store.raw_view(qso_id);
    if (view.deleted) throw Error("deleted QSO cannot be claimed; restore it first");
    if (view.conflict) throw Error("QSO has concurrent variants; resolve the conflict before claiming");
    const model::Qso* qso = view.qso();
    if (!qso) throw kelvorn::fault("QSO has no current value");
    return *qso;
}

LocalClaim issue_for(store::Store& store, const base::Uuid& qso_id, const model::Qso& qso,
                     const StationContext& station, const store::Identity& device, const model::Context& context,
                     const std::function<crypto::Signed<model::Grant>()>& grant_of) {
    // The salt's text is what the commitment hashes, as it stands.
    std::string salt(crypto::random_key().view());
    QsoClaim claim;
    claim.format = std::string(CLAIM_FORMAT);
    claim.claim_id = base::Uuid::v4();
    claim.issuer_identity = context.authority;
    claim.issuer_callsign = normalize_call(qso.station_callsign);
    claim.counterparty_callsign = normalize_call(qso.call);
    claim.start_utc = qso.start_utc;
    claim.frequency_hz = qso.frequency_hz;
    claim.band = qso.band;
    claim.mode = qso.mode;
    claim.mode_group = mode_group(qso.mode);
    claim.station_context = station;
    claim.issued_at = now(store.clock());
    claim.source_qso_commitment = commitment(salt, qso_id, qso);
    claim.validate();

    crypto::Signed<QsoClaim> signed_claim = [&] {
        const crypto::Signer signer = crypto::Signer::from_secret(device.signing_secret.view());
        return crypto::Signed<QsoClaim>::create(std::move(claim), signer, crypto::tag::qso_claim);
    }();
    ClaimEnvelope envelope{std::move(signed_claim), grant_of()};
    // As any receiver would: a grant of another authority, or naming another
    // key, cannot issue claims.
    envelope.verify();
    LocalClaim local{std::move(envelope), qso_id, std::move(salt)};
    store::insert_json(store.connection(), store::Table::claims, local_claim_digest(local), local);
    return local;
}

}  // namespace

LocalClaim issue(store::Store& store, const base::Uuid& qso_id, const StationContext& station) {
    const model::Qso qso = claimable(store, qso_id);
    const store::Identity device = store.identity();
    const model::Context context = store.context();
    return issue_for(store, qso_id, qso, station, device, context, [&] { return store.grant(); });
}

LocalClaim issue(store::Store& store, const base::Uuid& qso_id, const StationContext& station,
                 const store::Identity& device, const model::Context& context,
                 const crypto::Signed<model::Grant>& grant) {
    const model::Qso qso = claimable(store, qso_id);
    return issue_for(store, qso_id, qso, station, device, context, [&] { return grant; });
}

namespace {

// The links are read only once the envelope has passed the cheaper checks.
template <class Linked>
std::string import_with(store::Store& store, const ClaimEnvelope& envelope, const Linked& linked) {
    envelope.verify();
    const model::Context context = store.context();
    const std::string& issuer = envelope.claim.body.issuer_identity;
    if (issuer == context.authority) throw Error("claim was issued by this identity, not by a peer");
    if (!linked().contains(issuer))
        throw Error(fmt::format(
            "claim identity is not linked; run `claim link --identity {}` after verifying it out of band", issuer));
    store::insert_json(store.connection(), store::Table::peer_claims, envelope_digest(envelope), envelope);
    return envelope.digest();
}

}  // namespace

std::string import(store::Store& store, const ClaimEnvelope& envelope) {
    return import_with(store, envelope, [&] { return linked_identities(store); });
}

std::string import(store::Store& store, const ClaimEnvelope& envelope, const std::set<std::string>& linked) {
    return import_with(store, envelope, [&]() -> const std::set<std::string>& { return linked; });
}

void each_local_claim(store::Store& store, const std::function<void(LocalClaim&)>& each) {
    const std::set<std::string> keys = active_signing_keys(store);
    store::each_json<LocalClaim>(store.connection(), store::Table::claims, [&](LocalClaim& c) {
        if (keys.contains(c.envelope.claim.signer)) each(c);
    });
}

std::vector<LocalClaim> local_claims(store::Store& store) {
    std::vector<LocalClaim> out;
    each_local_claim(store, [&](LocalClaim& c) { out.push_back(std::move(c)); });
    return out;
}

namespace {

// The ids of the contacts of this logbook that a damaged row's text holds: every
// piece that reads as a UUID and names a contact.
std::set<base::Uuid> contacts_named(store::Store& store, std::string_view text) {
    constexpr std::size_t UUID_TEXT = 36;
    std::set<base::Uuid> out;
    for (std::size_t at = 0; at + UUID_TEXT <= text.size(); ++at) {
        if (at > 0 && std::isxdigit(static_cast<unsigned char>(text[at - 1]))) continue;
        const std::string_view piece = text.substr(at, UUID_TEXT);
        if (piece[8] != '-' || piece[13] != '-' || piece[18] != '-' || piece[23] != '-') continue;
        try {
            const base::Uuid id = base::Uuid::parse(piece);
            (void)store.raw_view(id);
            out.insert(id);
        } catch (const Error&) {
        }
    }
    return out;
}

// The texts of the rows of `table` whose JSON names one of the contacts as
// `contact` reads it, in row order. Worded as the table's contact index is, so
// the rows are found through it and the rest of the table is never read.
//
// A row that is not JSON is left out of that index, yet it may be a record of
// these contacts: such a row whose text names one of them, or names no contact
// of the logbook at all, comes first, so that the caller's reader fails on it
// as a listing of the whole table would; one that names only other contacts is
// theirs. Damaged rows are looked for only when the index holds fewer rows
// than the table, which two counts tell.
std::vector<std::string> rows_of_contacts(store::Store& store, std::string_view table, std::string_view contact,
                                          const std::set<base::Uuid>& qso_ids) {
    sqlite::Connection& conn = store.connection();
    std::vector<std::string> out;
    sqlite::Statement counts = conn.prepare(fmt::format(
        "SELECT (SELECT count(*) FROM {0}) - (SELECT count(*) FROM {0} WHERE {1})", table, store::INDEXED_ROWS));
    counts.step();
    if (counts.column_int64(0) > 0) {
        std::vector<std::string> damaged;
        {
            sqlite::Statement st =
                conn.prepare(fmt::format("SELECT json FROM {} WHERE NOT {} ORDER BY id", table, store::INDEXED_ROWS));
            while (st.step()) damaged.emplace_back(st.column_text(0));
        }
        for (std::string& text : damaged) {
            const std::set<base::Uuid> named = contacts_named(store, text);
            bool ours = named.empty();
            for (const base::Uuid& id : named) ours = ours || qso_ids.contains(id);
            if (ours) out.push_back(std::move(text));
        }
    }
    std::string ids = "[";
    for (const base::Uuid& id : qso_ids) {
        if (ids.size() > 1) ids += ',';
        ids += '"' + id.to_string() + '"';
    }
    ids += ']';
    sqlite::Statement st = conn.prepare(
        fmt::format("SELECT json FROM {} WHERE {} AND {} IN (SELECT value FROM json_each(?)) ORDER BY id", table,
                    store::INDEXED_ROWS, contact));
    st.bind_text(1, ids);
    while (st.step()) out.emplace_back(st.column_text(0));
    return out;
}

}  // namespace

std::vector<std::string> claim_rows_of(store::Store& store, const std::set<base::Uuid>& qso_ids) {
    return rows_of_contacts(store, "claims", store::CLAIM_CONTACT, qso_ids);
}
std::vector<std::string> proof_rows_of(store::Store& store, const std::set<base::Uuid>& qso_ids) {
    return rows_of_contacts(store, "proofs", store::PROOF_CONTACT, qso_ids);
}

std::vector<LocalClaim> local_claims(store::Store& store, const std::set<base::Uuid>& qso_ids) {
    const std::set<std::string> keys = active_signing_keys(store);
    std::vector<LocalClaim> out;
    for (const std::string& text : claim_rows_of(store, qso_ids)) {
        LocalClaim c = store::detail::read_whole<LocalClaim>(text);
        if (keys.contains(c.envelope.claim.signer)) out.push_back(std::move(c));
    }
    return out;
}

PeerClaims PeerClaims::of(std::vector<ClaimEnvelope> envelopes) {
    PeerClaims out;
    out.digests.reserve(envelopes.size());
    for (const ClaimEnvelope& e : envelopes) {
        try {
            out.digests.push_back(e.digest());
        } catch (const Error&) {
            out.digests.emplace_back();
        }
    }
    out.envelopes = std::move(envelopes);
    return out;
}

PeerClaims peer_claims(store::Store& store) {
    return PeerClaims::of(store::all_json<ClaimEnvelope>(store.connection(), store::Table::peer_claims));
}

void each_peer_claim(store::Store& store, const std::function<void(ClaimEnvelope&)>& each) {
    store::each_json<ClaimEnvelope>(store.connection(), store::Table::peer_claims, each);
}

}  // namespace kelvorn::claim

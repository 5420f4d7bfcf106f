// The signing keys that count, and links to other stations' identities.
#include <algorithm>

#include "base/error.hpp"
#include "claim/claim.hpp"
#include "claim_store/claim_store.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::claim {

// A key counts when a grant names it and no revocation names that grant's device. Revocations go
// by device id, not by key, so one of them drops every key granted to that device, in whatever
// order the records were stored. A key also granted to a second device that is not revoked still
// counts.
std::set<std::string> active_signing_keys(store::Store& store) {
    sqlite::Connection& conn = store.connection();
    std::set<base::Uuid> revoked;
    for (const auto& r : store::all_json<crypto::Signed<model::Revocation>>(conn, store::Table::revocations))
        revoked.insert(r.body.device);
    std::set<std::string> keys;
    for (const auto& g : store::all_json<crypto::Signed<model::Grant>>(conn, store::Table::grants))
        if (!revoked.contains(g.body.device.id)) keys.insert(g.body.device.signing_key);
    return keys;
}

namespace {

// Identities are compared as plain strings everywhere below, so one key must have one text. Outer
// space is trimmed and only ASCII capitals are folded: " AB12" and "ab12" come out the same.
std::string normal_identity(std::string_view identity) {
    std::string text(unicode::trim(identity));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Parsed only for its failure; the key itself is dropped. The parser's error is kept inside
    // the new one.
    try {
        (void)crypto::public_key(text);
    } catch (const Error& e) {
        throw Error(i18n::text("nieprawidłowy klucz tożsamości korespondenta", "invalid peer identity key"), e);
    }
    return text;
}

// The checks and the record of a new link, before anything is signed.
PeerLinkRecord new_link(store::Store& store, std::string_view identity, std::string_view label) {
    std::string normal = normal_identity(identity);
    const model::Context context = store.context();
    if (normal == context.authority) throw Error("cannot link your own identity as a peer");
    // The collection goes into the signed record because linked_identities ignores a link made for
    // another collection.
    PeerLinkRecord record{std::string(LINK_FORMAT), context.collection, std::move(normal), std::string(label),
                          now(store.clock())};
    record.validate();
    return record;
}

PeerLink sign_and_keep_link(store::Store& store, PeerLinkRecord record, const store::Identity& device) {
    // The signer lives only inside the lambda, so it is gone before the row is written.
    SignedLink link = [&] {
        const crypto::Signer signer = crypto::Signer::from_secret(device.signing_secret.view());
        return SignedLink::create(std::move(record), signer, crypto::tag::peer_link);
    }();
    store::insert_json(store.connection(), store::Table::links, crypto::digest(link), link);
    return PeerLink{link.body.identity, link.body.label, link.body.linked_at};
}

}  // namespace

PeerLink link_peer(store::Store& store, std::string_view identity, std::string_view label) {
    // The identity is checked before the device's secret is read, so bad input fails early and
    // stores nothing.
    PeerLinkRecord record = new_link(store, identity, label);
    const store::Identity device = store.identity();
    return sign_and_keep_link(store, std::move(record), device);
}

PeerLink link_peer(store::Store& store, const store::Identity& device, std::string_view identity,
                   std::string_view label) {
    return sign_and_keep_link(store, new_link(store, identity, label), device);
}

// A listing for display: links count here whatever their signer or collection, so it must not
// decide whose claims are accepted. linked_identities does that.
std::vector<PeerLink> peer_links(store::Store& store) {
    sqlite::Connection& conn = store.connection();
    std::vector<PeerLink> all;
    for (const SignedLink& l : store::all_json<SignedLink>(conn, store::Table::links))
        all.push_back(PeerLink{l.body.identity, l.body.label, l.body.linked_at});
    for (PeerLink& l : store::all_json<PeerLink>(conn, store::Table::peer_links)) all.push_back(std::move(l));
    // Signed links were added first and the sort is stable, so of two entries with the same
    // identity and label the signed one leads. The loop below keeps the first of each run, and
    // with it that entry's linked_at. The same identity under two labels stays as two entries.
    std::stable_sort(all.begin(), all.end(), [](const PeerLink& a, const PeerLink& b) {
        if (a.identity != b.identity) return a.identity < b.identity;
        return a.label < b.label;
    });
    std::vector<PeerLink> out;
    for (PeerLink& l : all)
        if (out.empty() || out.back().identity != l.identity || out.back().label != l.label)
            out.push_back(std::move(l));
    return out;
}

std::set<std::string> linked_identities(store::Store& store) {
    const std::set<std::string> keys = active_signing_keys(store);
    const model::Context context = store.context();
    std::set<std::string> out;
    for (const SignedLink& l : store::all_json<SignedLink>(store.connection(), store::Table::links)) {
        // These plain comparisons come before the signature check, which then runs only for links
        // that could count. The signer must be an active key, since the check below uses the key
        // the link itself names.
        if (l.body.collection != context.collection || !keys.contains(l.signer)) continue;
        try {
            l.body.validate();
            l.verify(l.signer, crypto::tag::peer_link);
        } catch (const Error&) {
            continue;  // a link that does not hold links nobody
        }
        out.insert(l.body.identity);
    }
    return out;
}

}  // namespace kelvorn::claim

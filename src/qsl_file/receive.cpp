// The receiving side: which own contacts fit each claim of a received file, and
// accepting the chosen pairs.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/error.hpp"
#include "claim/claim.hpp"
#include "claim/match.hpp"
#include "claim_store/claim_store.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "qsl_file/current.hpp"
#include "qsl_file/qsl_file.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qsl_file {

namespace {

constexpr json::FieldRule SELECTION_FIELDS[] = {
    {"digest", true, false}, {"qso", true, false}, {"expected_heads", true, false}};
constexpr json::RecordShape SELECTION_SHAPE{"struct Selection", SELECTION_FIELDS};

model::Context context_of(store::Store& store) {
    try {
        return store.context();
    } catch (const Error& e) {
        // The store's own refusal says so already; any other failure is put under it.
        const std::string not_joined =
            i18n::text("urządzenie nie dołączyło do wspólnego dziennika", "device has not joined a collection");
        if (e.message() == not_joined) throw;
        throw Error(not_joined, e);
    }
}

// What preview and accept read of a file before the log: the checked file, the
// context, the refusal of an own file.
struct Received {
    Parsed parsed;
    model::Context context;
};

Received receive(store::Store& store, std::string_view text) {
    Received r{parse(text), context_of(store)};
    if (r.parsed.sender() == r.context.authority)
        throw Error(i18n::text("To plik z Twojego dziennika. Wczytaj odpowiedź korespondenta.",
                               "This file comes from your own log. Load the other station's reply."));
    return r;
}

std::vector<std::string> callsigns_of(const File& file) {
    std::set<std::string> calls;
    for (const claim::ClaimEnvelope& e : file.claims) calls.insert(e.claim.body.issuer_callsign);
    return {calls.begin(), calls.end()};
}

// The views by what a mirrored claim would have to carry: own call and worked
// call (each trimmed and in capitals), the band as claims compare it, and in
// each group the start times in order. A view outside the claim's group has
// the suffix divergence set or another band, and one more than the window
// (and a second for fractions) away cannot pass, so the search reads only the
// views the pair test could take, and the answer is the full loop's.
struct Slot {
    std::int64_t at = 0;   // the start, whole seconds
    std::size_t order = 0;  // the view's place in the given order
    const model::QsoView* view = nullptr;
};

std::string group_key(std::string_view own, std::string_view worked, std::string_view band) {
    std::string key = claim::normalize_call(own);
    key += '\0';
    key += claim::normalize_call(worked);
    key += '\0';
    key += claim::normalize_band(band);
    return key;
}

// Whether the call, trimmed and in ASCII capitals, is `normalized`, without
// building that text.
bool normalizes_to(std::string_view call, std::string_view normalized) {
    const std::string_view trimmed = unicode::trim(call);
    if (trimmed.size() != normalized.size()) return false;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != normalized[i]) return false;
    }
    return true;
}

class ViewIndex {
public:
    // Only views that worked one of the file's senders' calls are indexed: any
    // other would have the suffix divergence set for every claim of the file.
    ViewIndex(ViewsById views, const File& file) {
        std::vector<std::string> senders;
        for (const claim::ClaimEnvelope& e : file.claims) {
            std::string call = claim::normalize_call(e.claim.body.issuer_callsign);
            if (std::find(senders.begin(), senders.end(), call) == senders.end()) senders.push_back(std::move(call));
        }
        for (std::size_t i = 0; i < views.size(); ++i) {
            const model::QsoView* v = views[i];
            if (v->deleted || v->conflict) continue;
            const model::Qso* q = v->qso();
            if (!q) continue;
            if (std::none_of(senders.begin(), senders.end(),
                             [&](const std::string& s) { return normalizes_to(q->call, s); }))
                continue;
            Group& g = groups_[group_key(q->station_callsign, q->call, q->band)];
            try {
                g.timed.push_back({claim::check_utc(q->start_utc).unix_seconds, i, v});
            } catch (const Error&) {
                // Never so for a stored contact; the pair test decides.
                g.untimed.push_back({0, i, v});
            }
        }
        for (auto& [key, g] : groups_)
            std::sort(g.timed.begin(), g.timed.end(), [](const Slot& a, const Slot& b) { return a.at < b.at; });
    }

    // The views the pair test could take for the peer claim, in the given order.
    std::vector<const model::QsoView*> near(const claim::QsoClaim& peer, std::int64_t window) const {
        std::vector<Slot> hits;
        const auto found = groups_.find(group_key(peer.counterparty_callsign, peer.issuer_callsign, peer.band));
        if (found == groups_.end()) return {};
        const Group& g = found->second;
        hits = g.untimed;
        std::optional<std::int64_t> at;
        try {
            at = claim::check_utc(peer.start_utc).unix_seconds;
        } catch (const Error&) {
        }
        if (!at) {
            hits.insert(hits.end(), g.timed.begin(), g.timed.end());
        } else {
            auto it = std::lower_bound(g.timed.begin(), g.timed.end(), *at - window - 1,
                                       [](const Slot& s, std::int64_t t) { return s.at < t; });
            for (; it != g.timed.end() && it->at <= *at + window + 1; ++it) hits.push_back(*it);
        }
        std::sort(hits.begin(), hits.end(), [](const Slot& a, const Slot& b) { return a.order < b.order; });
        std::vector<const model::QsoView*> out;
        out.reserve(hits.size());
        for (const Slot& s : hits) out.push_back(s.view);
        return out;
    }

private:
    struct Group {
        std::vector<Slot> timed;
        std::vector<Slot> untimed;
    };
    std::unordered_map<std::string, Group> groups_;
};

}  // namespace

// ---- records ---------------------------------------------------------------------------

Selection Selection::read(json::Input& in) {
    Selection s;
    json::read_record(in, SELECTION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(s.digest, "a string"); break;
            case 1: s.qso = json::read_uuid(in); break;
            default: json::read_list(in, [&] { s.expected_heads.push_back(in.read_string()); }); break;
        }
    });
    return s;
}

void Selection::write(json::Writer& w) const {
    w.begin_object();
    w.member("digest", digest);
    json::write_uuid_member(w, "qso", qso);
    w.key("expected_heads");
    w.begin_array();
    for (const std::string& h : expected_heads) w.string(h);
    w.end_array();
    w.end_object();
}

void Entry::write(json::Writer& w) const {
    w.begin_object();
    w.member("digest", digest);
    w.key("claim");
    claim.write(w);
    w.key("candidates");
    model::write_views(w, candidates);
    w.end_object();
}

void Preview::write(json::Writer& w) const {
    w.begin_object();
    w.member("identity", identity);
    w.key("known");
    w.boolean(known);
    w.key("callsigns");
    w.begin_array();
    for (const std::string& c : callsigns) w.string(c);
    w.end_array();
    w.key("entries");
    w.begin_array();
    for (const Entry& e : entries) e.write(w);
    w.end_array();
    w.end_object();
}

std::string link_label(std::span<const std::string> callsigns) {
    std::string label;
    for (const std::string& c : callsigns) {
        if (!label.empty()) label += ", ";
        label += c;
    }
    label.resize(unicode::prefix_within(label, MAX_LABEL).size());
    return label;
}

// ---- preview -----------------------------------------------------------------------------

bool is_candidate(const model::QsoView& view, const claim::QsoClaim& peer, std::string_view own_identity,
                  const claim::MatchProfile& profile) {
    if (view.deleted || view.conflict) return false;
    const model::Qso* q = view.qso();
    if (!q) return false;
    claim::QsoClaim trial = peer;
    trial.issuer_identity = std::string(own_identity);
    trial.issuer_callsign = q->station_callsign;
    trial.counterparty_callsign = q->call;
    trial.start_utc = q->start_utc;
    trial.band = q->band;
    trial.mode = q->mode;
    trial.mode_group = claim::mode_group(q->mode);
    trial.frequency_hz = q->frequency_hz;
    if (!claim::is_candidate(trial, peer, profile)) return false;
    const claim::Divergence d = claim::divergence(trial, peer, profile);
    if (d.suffix || d.frequency) return false;
    return q->mode.size() == peer.mode.size() && unicode::equal_ascii_nocase(q->mode, peer.mode);
}

Preview preview(store::Store& store, std::string_view text) {
    const std::vector<model::QsoView> all = store.views();
    std::vector<const model::QsoView*> views;
    views.reserve(all.size());
    for (const model::QsoView& v : all) views.push_back(&v);
    return preview(store, text, views);
}

namespace {

Preview preview_of(store::Store& store, Received r, ViewsById views);

}  // namespace

Preview preview(store::Store& store, std::string_view text, ViewsById views) {
    return preview_of(store, receive(store, text), views);
}

Preview preview(store::Store& store, std::string_view text, const ViewsOfCalls& views_of) {
    Received r = receive(store, text);
    std::vector<std::string> senders;
    for (const claim::ClaimEnvelope& e : r.parsed.file.claims) {
        std::string base = claim::base_call(e.claim.body.issuer_callsign);
        if (std::find(senders.begin(), senders.end(), base) == senders.end()) senders.push_back(std::move(base));
    }
    const std::vector<const model::QsoView*> views = views_of(senders);
    return preview_of(store, std::move(r), views);
}

namespace {

Preview preview_of(store::Store& store, Received r, ViewsById views) {
    const claim::MatchProfile profile = claim::default_profile();

    const ViewIndex index(views, r.parsed.file);

    Preview out;
    out.identity = r.parsed.sender();
    out.entries.reserve(r.parsed.file.claims.size());
    for (std::size_t i = 0; i < r.parsed.file.claims.size(); ++i) {
        const claim::QsoClaim& peer = r.parsed.file.claims[i].claim.body;
        Entry entry{r.parsed.digests[i], peer, {}};
        for (const model::QsoView* v : index.near(peer, profile.time_window_seconds))
            if (is_candidate(*v, peer, r.context.authority, profile)) entry.candidates.push_back(*v);
        out.entries.push_back(std::move(entry));
    }
    out.callsigns = callsigns_of(r.parsed.file);
    out.known = claim::linked_identities(store).contains(out.identity);
    return out;
}

}  // namespace

// ---- accept ------------------------------------------------------------------------------

std::vector<base::Uuid> accept(store::Store& store, std::string_view text, std::span<const Selection> selected,
                               bool recognize) {
    if (selected.empty() || selected.size() > MAX_CLAIMS) throw Error(i18n::text("Wybierz QSO do potwierdzenia.", "Choose the QSOs to confirm."));
    // Everything that reads no log, and the keyring, before the write lock.
    Received r = receive(store, text);
    const File& file = r.parsed.file;
    const std::string sender = r.parsed.sender();
    Signing signing;
    signing.load(store);

    sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
    std::set<std::string> linked = claim::linked_identities(store);
    const bool known = linked.contains(sender);
    if (!recognize && !known)
        throw Error(i18n::text("Najpierw potwierdź, od kogo otrzymałeś plik.",
                               "First confirm who you received the file from."));

    std::unordered_map<std::string, std::size_t> by_digest;
    for (std::size_t i = 0; i < r.parsed.digests.size(); ++i) by_digest.emplace(r.parsed.digests[i], i);

    // Each selection against its own contact as it is now: the test of one view
    // reads no other, so the answers are the whole preview's.
    const claim::MatchProfile profile = claim::default_profile();
    std::set<base::Uuid> chosen_contacts;
    std::set<std::string> chosen_claims;
    for (const Selection& s : selected) {
        if (!chosen_contacts.insert(s.qso).second || !chosen_claims.insert(s.digest).second)
            throw Error(i18n::text("Jedno QSO może być wybrane tylko raz.", "One QSO can be chosen only once."));
        const auto entry = by_digest.find(s.digest);
        if (entry == by_digest.end())
            throw Error(i18n::text("Deklaracja nie występuje w pliku.", "The claim is not in the file."));
        std::optional<model::QsoView> view;
        try {
            view.emplace(store.raw_view(s.qso));
        } catch (const Error&) {
            // No view is no candidate.
        }
        if (!view || !is_candidate(*view, file.claims[entry->second].claim.body, r.context.authority, profile))
            throw Error(i18n::text("Dane QSO nie pasują do deklaracji.", "The QSO data does not match the claim."));
        std::vector<std::string> expected = s.expected_heads;
        std::vector<std::string> heads = view->heads();
        std::sort(expected.begin(), expected.end());
        std::sort(heads.begin(), heads.end());
        if (expected != heads)
            throw Error(i18n::text("QSO zmieniło się. Wczytaj plik ponownie.", "The QSO has changed. Load the file again."));
    }

    if (!known) {
        const std::vector<std::string> calls = callsigns_of(file);
        (void)claim::link_peer(store, *signing.device, sender, link_label(calls));
        linked = claim::linked_identities(store);
    }

    // Only the chosen contacts' claims and proofs: the work grows with the
    // selection, not with the tables.
    ClaimIndex index(claim::local_claims(store, chosen_contacts));
    std::set<std::pair<base::Uuid, std::string>> proven;
    for (const claim::ProofStatus& p : claim::proofs(store, chosen_contacts))
        if (p.current) proven.emplace(p.proof.body.qso_id, p.proof.body.peer_claim_digest);
    const claim::PeerClaims peers = claim::PeerClaims::of(file.claims);

    std::vector<base::Uuid> out;
    out.reserve(selected.size());
    for (const Selection& s : selected) {
        const claim::LocalClaim own = current_claim(store, s.qso, index, signing);
        const claim::ClaimEnvelope& envelope = file.claims[by_digest.at(s.digest)];
        (void)claim::import(store, envelope, linked);
        if (!proven.contains({s.qso, s.digest}))
            (void)claim::confirm(store, index.all(), peers, *signing.device, own.envelope.claim.body.claim_id,
                                 s.digest, claim::Divergence{});
        out.push_back(s.qso);
    }
    tx.commit();
    return out;
}

}  // namespace kelvorn::qsl_file

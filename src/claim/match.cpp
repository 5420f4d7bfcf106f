/*
 * Pairs local claims with the peer claims that mirror them and gives each paired local claim a
 * verdict. Both entry points wrap their input in an adapter with the same accessors, and one
 * template does the work for either. It groups the peers by key, looks up each local claim with
 * the calls crossed, compares times, and judges in a second pass, once it is known how many local
 * claims share each peer. is_candidate states the same rule for a single pair, so a change to one
 * must be made in the other.
 */
#include "claim/match.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/error.hpp"
#include "claim/claim.hpp"
#include "json/uuid.hpp"

namespace kelvorn::claim {

namespace {

// With a window of 600, starts 600.9 seconds apart truncate to 600 and fit, while 601 seconds do
// not. The sign is dropped after the division, so it does not matter which side started first.
bool within_window(const base::DateTime& local, const base::DateTime& peer, std::int64_t window) {
    // Whole seconds truncated toward zero, without a product that could overflow.
    const __int128 nanos = static_cast<__int128>(local.unix_seconds - peer.unix_seconds) * 1'000'000'000 +
                           (static_cast<std::int64_t>(local.nanoseconds) - static_cast<std::int64_t>(peer.nanoseconds));
    __int128 seconds = nanos / 1'000'000'000;
    if (seconds < 0) seconds = -seconds;
    return seconds <= static_cast<__int128>(window);
}

// The parts of one claim the pair test compares, each computed once.
struct Keys {
    std::string issuer;        // base call
    std::string counterparty;  // base call
    std::string band;          // normalised
};

// Calls are reduced to their base and the band to its normal form here, so the bucket lookup can
// compare exact text.
Keys keys_of(const QsoClaim& c) {
    return Keys{base_call(c.issuer_callsign), base_call(c.counterparty_callsign), normalize_band(c.band)};
}

// One text per (issuer, counterparty, band, group), each part prefixed by its
// length so that no two tuples give the same text.
std::string bucket(std::string_view issuer, std::string_view counterparty, std::string_view band, ModeGroup group) {
    // SP1AB, K1C and 20m give "5:SP1AB3:K1C3:20m" and then one character for the mode group, which
    // needs no length because it ends the text.
    std::string out;
    out.reserve(issuer.size() + counterparty.size() + band.size() + 16);
    for (std::string_view part : {issuer, counterparty, band}) {
        out += std::to_string(part.size());
        out += ':';
        out += part;
    }
    out += static_cast<char>('0' + static_cast<int>(group));
    return out;
}

// A start time read on first need and kept, the error too.
class Instant {
public:
    // Keeps the pointer and not the text, so the claim it points into must outlive this object.
    explicit Instant(const std::string* text) : text_(text) {}
    const base::DateTime& get() {
        if (!done_) {
            // Set before the parse so that a failed one is not repeated; later calls throw the
            // kept error again.
            done_ = true;
            try {
                value_ = check_utc(*text_);
            } catch (const Error& e) {
                error_.emplace(e);
            }
        }
        if (error_) throw *error_;
        return value_;
    }

private:
    const std::string* text_;
    bool done_ = false;
    base::DateTime value_;
    std::optional<Error> error_;
};

}  // namespace

void Candidate::write(json::Writer& w) const {
    w.begin_object();
    w.member("peer_claim_digest", peer_claim_digest);
    w.member("peer_identity", peer_identity);
    w.member("peer_callsign", peer_callsign);
    w.member("start_utc", start_utc);
    w.key("divergence");
    divergence.write(w);
    w.key("strong");
    w.boolean(strong);
    w.end_object();
}

void MatchOutcome::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "claim_id", claim_id);
    w.member("claim_digest", claim_digest);
    json::write_uuid_member(w, "qso_id", qso_id);
    w.member("status", to_string(status));
    w.key("candidates");
    w.begin_array();
    for (const Candidate& c : candidates) c.write(w);
    w.end_array();
    w.end_object();
}

bool is_candidate(const QsoClaim& local, const QsoClaim& peer, const MatchProfile& profile) {
    if (local.issuer_identity == peer.issuer_identity) return false;
    if (base_call(local.issuer_callsign) != base_call(peer.counterparty_callsign)) return false;
    if (base_call(peer.issuer_callsign) != base_call(local.counterparty_callsign)) return false;
    if (normalize_band(local.band) != normalize_band(peer.band)) return false;
    if (local.mode_group != peer.mode_group) return false;
    // Time stamps are read last, so a malformed one raises an error only for a pair that already
    // agrees in everything else. matched keeps to this order.
    const base::DateTime l = check_utc(local.start_utc);
    const base::DateTime p = check_utc(peer.start_utc);
    return within_window(l, p, profile.time_window_seconds);
}

Divergence divergence(const QsoClaim& local, const QsoClaim& peer, const MatchProfile& profile) {
    Divergence d;
    // If the local station signs as SP1AB/P and the peer logged SP1AB, the base calls agree and
    // the pair fits, but the full calls differ and suffix is set.
    d.suffix = normalize_call(local.issuer_callsign) != normalize_call(peer.counterparty_callsign) ||
               normalize_call(peer.issuer_callsign) != normalize_call(local.counterparty_callsign);
    // A frequency missing on either side counts as no divergence, so such a pair can still be
    // strong.
    if (local.frequency_hz && peer.frequency_hz) {
        // Looking at the local mode group is enough, because a pair that passed the pair test has
        // the same group on both sides.
        const bool wide = local.mode_group == ModeGroup::PHONE || local.mode_group == ModeGroup::IMAGE;
        const std::uint64_t tolerance = wide ? profile.wide_tolerance_hz : profile.narrow_tolerance_hz;
        const std::uint64_t a = *local.frequency_hz, b = *peer.frequency_hz;
        // The smaller value is taken from the larger because an unsigned difference would wrap
        // below zero. 14074000 and 14074500 differ by 500, and a difference equal to the tolerance
        // is still accepted.
        d.frequency = (a > b ? a - b : b - a) > tolerance;
    }
    return d;
}

namespace {

// The envelopes as given, each digest made when a row first needs it.
class Envelopes {
public:
    Envelopes(std::span<const LocalClaim> locals, std::span<const ClaimEnvelope> peers)
        : locals_(locals), peers_(peers), peer_digests_(peers.size()) {}
    std::size_t locals() const { return locals_.size(); }
    std::size_t peers() const { return peers_.size(); }
    const QsoClaim& local(std::size_t l) const { return locals_[l].envelope.claim.body; }
    const base::Uuid& qso_of(std::size_t l) const { return locals_[l].qso_id; }
    std::string local_digest(std::size_t l) const { return locals_[l].envelope.digest(); }
    const QsoClaim& peer(std::size_t p) const { return peers_[p].claim.body; }
    // Cached because one peer can be a candidate of several local claims. A local digest is wanted
    // once, for its own row, so local_digest keeps nothing.
    const std::string& peer_digest(std::size_t p) {
        if (!peer_digests_[p]) peer_digests_[p] = peers_[p].digest();
        return *peer_digests_[p];
    }

private:
    std::span<const LocalClaim> locals_;
    std::span<const ClaimEnvelope> peers_;
    std::vector<std::optional<std::string>> peer_digests_;
};

// Claims a caller listed with their digests made already.
class Listed {
public:
    Listed(std::span<const ListedClaim> locals, std::span<const ListedClaim> peers) : locals_(locals), peers_(peers) {}
    std::size_t locals() const { return locals_.size(); }
    std::size_t peers() const { return peers_.size(); }
    const QsoClaim& local(std::size_t l) const { return *locals_[l].claim; }
    const base::Uuid& qso_of(std::size_t l) const { return locals_[l].qso_id; }
    // A view of the caller's text, where Envelopes returns a string; matched assigns either one to
    // a string field, so the rows own their digests.
    std::string_view local_digest(std::size_t l) const { return locals_[l].digest; }
    const QsoClaim& peer(std::size_t p) const { return *peers_[p].claim; }
    std::string_view peer_digest(std::size_t p) const { return peers_[p].digest; }

private:
    std::span<const ListedClaim> locals_;
    std::span<const ListedClaim> peers_;
};

// Claims is taken by non-const reference because Envelopes fills its digest cache during the run.
// An adapter must offer the same accessors as the two above, with indices counted from zero.
template <class Claims>
std::vector<MatchOutcome> matched(Claims& claims, const MatchProfile& profile) {
    // The peer claims by what a mirrored local claim would have to show.
    std::unordered_map<std::string, std::vector<std::uint32_t>> buckets;
    // Indexed like the peers, so a peer's time is parsed at most once however many local claims
    // meet it.
    std::vector<Instant> peer_times;
    peer_times.reserve(claims.peers());
    for (std::size_t p = 0; p < claims.peers(); ++p) {
        const QsoClaim& c = claims.peer(p);
        const Keys k = keys_of(c);
        // Peers are added in ascending order, which is what keeps the candidates of a row in the
        // order the peers were given.
        buckets[bucket(k.issuer, k.counterparty, k.band, c.mode_group)].push_back(static_cast<std::uint32_t>(p));
        peer_times.emplace_back(&c.start_utc);
    }

    std::vector<std::vector<std::uint32_t>> lists(claims.locals());
    // For each peer, the number of local claims that accepted it.
    std::vector<std::uint32_t> shared(claims.peers(), 0);
    for (std::size_t l = 0; l < claims.locals(); ++l) {
        const QsoClaim& c = claims.local(l);
        const Keys k = keys_of(c);
        // A fitting peer's own call is this claim's counterparty and the other way round.
        const auto it = buckets.find(bucket(k.counterparty, k.issuer, k.band, c.mode_group));
        // No peer agrees on calls, band and mode group, so the local time stamp is left unread and
        // cannot raise an error, as in the pair test.
        if (it == buckets.end()) continue;
        Instant local_time(&c.start_utc);
        for (const std::uint32_t p : it->second) {
            const QsoClaim& peer = claims.peer(p);
            // This must come before the times are read: a pair of one identity is rejected even if
            // a time stamp is malformed.
            if (peer.issuer_identity == c.issuer_identity) continue;
            // The local time is read before the peer's, so when both are malformed the local error
            // is the one thrown, as is_candidate would do.
            const base::DateTime& lt = local_time.get();
            if (!within_window(lt, peer_times[p].get(), profile.time_window_seconds)) continue;
            lists[l].push_back(p);
            ++shared[p];
        }
    }

    std::vector<MatchOutcome> out;
    out.reserve(static_cast<std::size_t>(
        std::count_if(lists.begin(), lists.end(), [](const auto& list) { return !list.empty(); })));
    // A second pass, because the shared counts are final only after the last local claim has been
    // looked up.
    for (std::size_t l = 0; l < claims.locals(); ++l) {
        if (lists[l].empty()) continue;
        const QsoClaim& c = claims.local(l);
        MatchOutcome row;
        row.claim_id = c.claim_id;
        row.qso_id = claims.qso_of(l);
        row.candidates.reserve(lists[l].size());
        for (const std::uint32_t p : lists[l]) {
            const QsoClaim& peer = claims.peer(p);
            Candidate cand;
            cand.peer_claim_digest = claims.peer_digest(p);
            cand.peer_identity = peer.issuer_identity;
            cand.peer_callsign = peer.issuer_callsign;
            cand.start_utc = peer.start_utc;
            cand.divergence = divergence(c, peer, profile);
            cand.strong = !cand.divergence.suffix && !cand.divergence.frequency;
            row.candidates.push_back(std::move(cand));
        }
        // Both directions must be unique. If two local claims each fit just peer X, each has one
        // candidate but shared is 2 for X, so both rows are ambiguous, even where the candidate is
        // strong.
        if (row.candidates.size() == 1 && shared[lists[l].front()] == 1)
            row.status = row.candidates.front().strong ? MatchStatus::peer_cryptographic_match
                                                       : MatchStatus::peer_candidate;
        else
            row.status = MatchStatus::peer_candidate_ambiguous;
        // Made only for claims that get a row, so claims without candidates cost no digest.
        row.claim_digest = claims.local_digest(l);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

std::vector<MatchOutcome> match_claims(std::span<const LocalClaim> locals, std::span<const ClaimEnvelope> peers,
                                       const MatchProfile& profile) {
    Envelopes claims(locals, peers);
    return matched(claims, profile);
}

std::vector<MatchOutcome> match_listed(std::span<const ListedClaim> locals, std::span<const ListedClaim> peers,
                                       const MatchProfile& profile) {
    Listed claims(locals, peers);
    return matched(claims, profile);
}

}  // namespace kelvorn::claim

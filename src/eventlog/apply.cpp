#include "eventlog/apply.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "projection/derive.hpp"
#include "projection/graph.hpp"
#include "projection/parallel_map.hpp"
#include "replay/rebuild.hpp"
#include "store/admission.hpp"
#include "store/tables.hpp"

namespace kelvorn::projection {

namespace {

constexpr store::Stage VERIFY = store::Stage::verify;

// What an event or an erased record builds on: the previous link of its own
// device's chain first, then its parents.
template <class F>
void each_dependency(const std::optional<std::string>& previous, const base::TextList& parents, F&& f) {
    if (previous) f(*previous);
    for (const std::string_view parent : parents) f(std::string(parent));
}

void report(const store::Progress& progress, std::size_t done, std::size_t total) {
    if (progress) progress(VERIFY, done, total);
}

// Whether the node table has a row for a digest, each digest asked once.
class Presence {
public:
    explicit Presence(sqlite::Connection& conn) : conn_(conn) {}

    void note(const std::string& digest, bool present) { known_.insert_or_assign(digest, present); }
    void look_up(const std::string& digest) {
        if (known_.contains(digest)) return;
        known_.emplace(digest, node(conn_, digest).has_value());
    }
    bool present(const std::string& digest) const {
        auto found = known_.find(digest);
        return found != known_.end() && found->second;
    }
    const std::map<std::string, bool>& known() const noexcept { return known_; }

private:
    sqlite::Connection& conn_;
    std::map<std::string, bool> known_;
};

bool is_purge(const Incoming& item) { return item.event.body.payload.kind() == model::ChangeKind::purge; }

// Only the incremental path can build on a contact whose history is complete;
// an erased history (a purge or a stub among its nodes) is rebuilt in full.
bool erased_history(sqlite::Connection& conn, const base::Uuid& entity) {
    sqlite::CachedStatement st =
        conn.cached("SELECT 1 FROM nodes WHERE entity_id=? AND (kind='purge' OR stub=1) LIMIT 1");
    st->bind_text(1, entity.to_string());
    return st->step();
}

bool needs_rebuild(sqlite::Connection& conn, const std::vector<Incoming>& ordered,
                   const std::set<base::Uuid>& revoked) {
    for (const Incoming& item : ordered) {
        const model::Event& e = item.event.body;
        if (is_purge(item) || revoked.contains(e.device_id)) return true;
        if (!e.parents.empty() && erased_history(conn, e.entity_id)) return true;
    }
    return false;
}

// A signature that passed ahead of the transaction under the key the author's
// grant names now: verifying it again under that key gives the same answer.
bool verified_ahead(const Incoming& item, const store::GrantedDevices& granted) {
    if (item.verified_under.empty()) return false;
    const auto grant = granted.find(item.event.body.device_id);
    return grant != granted.end() && grant->second.body.device.signing_key == item.verified_under;
}

void rebuild_with(sqlite::Connection& conn, const model::Context& context, const std::vector<Incoming>& ordered,
                  const store::Progress& progress) {
    {
        sqlite::CachedStatement st = conn.cached("INSERT OR IGNORE INTO events(id,json) VALUES (?,?)");
        for (const Incoming& item : ordered) {
            if (!base::valid_utf8(item.text)) throw kelvorn::fault("event text is not valid UTF-8");
            st->reset();
            st->clear_bindings();
            st->bind_text(1, item.digest);
            st->bind_text(2, item.text);
            st->run();
        }
    }
    rebuild(conn, context, progress ? progress : store::Progress(store::quiet));
}

}  // namespace

std::vector<std::size_t> topological(Graph graph, std::size_t output_below, std::vector<bool>& placed) {
    const std::size_t size = graph.unplaced.size();
    placed.assign(size, false);
    std::vector<std::size_t> stack;
    std::vector<std::size_t> out;
    // Pushed highest first, so the lowest position is on top.
    for (std::size_t v = size; v-- > 0;)
        if (graph.unplaced[v] == 0 && !graph.missing[v]) stack.push_back(v);

    std::vector<std::size_t> freed;
    while (!stack.empty()) {
        const std::size_t v = stack.back();
        stack.pop_back();
        placed[v] = true;
        if (v < output_below) out.push_back(v);
        freed.clear();
        for (std::size_t s : graph.successors[v])
            if (--graph.unplaced[s] == 0 && !graph.missing[s]) freed.push_back(s);
        std::sort(freed.begin(), freed.end(), std::greater<>());
        stack.insert(stack.end(), freed.begin(), freed.end());
    }
    return out;
}

std::vector<std::size_t> order(const std::vector<Incoming>& batch, const std::map<std::string, bool>& present,
                               const std::map<std::string, std::vector<Stub>>& stubs) {
    const std::size_t n = batch.size();
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) index.emplace(batch[i].digest, i);

    std::set<std::size_t> excluded;
    for (;;) {
        // Each erased event is stood in for by the first purge still in play
        // that lists it; sorted by digest, as the map iterates.
        std::vector<std::pair<std::string_view, const Stub*>> pass;
        for (const auto& entry : stubs) {
            for (const Stub& listing : entry.second) {
                if (excluded.contains(listing.purge)) continue;
                pass.emplace_back(entry.first, &listing);
                break;
            }
        }
        std::map<std::string_view, std::size_t> stub_at;
        for (std::size_t k = 0; k < pass.size(); ++k) stub_at.emplace(pass[k].first, n + k);

        Graph graph(n + pass.size());
        auto link = [&](std::size_t v, const std::string& d) {
            std::optional<std::size_t> u;
            if (auto found = index.find(d); found != index.end())
                u = found->second;
            else if (auto stub = stub_at.find(d); stub != stub_at.end())
                u = stub->second;
            if (u && *u != v) {
                graph.edge(*u, v);
                return;
            }
            auto known = present.find(d);
            if (known != present.end() && known->second) return;
            graph.missing[v] = true;
        };
        for (std::size_t v = 0; v < n; ++v) {
            const model::Event& e = batch[v].event.body;
            each_dependency(e.previous_event_hash, e.parents, [&](const std::string& d) { link(v, d); });
        }
        for (std::size_t k = 0; k < pass.size(); ++k) {
            const model::ErasedEvent& r = pass[k].second->record;
            each_dependency(r.previous_event_hash, r.parents, [&](const std::string& d) { link(n + k, d); });
        }
        // A withdrawn purge stays out even where its own dependencies are there.
        for (std::size_t p : excluded) graph.missing[p] = true;

        std::vector<bool> placed;
        std::vector<std::size_t> result = topological(std::move(graph), n, placed);

        std::set<std::size_t> withdraw;
        for (const auto& [digest, stub] : pass)
            if (!placed[stub->purge]) withdraw.insert(stub->purge);
        // A purge placed while an event it erases is not would reach the rebuild
        // with that event standing as a stub whose predecessor is missing, and
        // the rebuild refuses the whole log for it: the page could never be
        // merged. Such a purge waits like any event whose predecessor is missing.
        for (std::size_t p = 0; p < n; ++p) {
            if (!placed[p] || excluded.contains(p) || !is_purge(batch[p])) continue;
            for (const model::ErasedEvent& r : *batch[p].event.body.payload.erased()) {
                std::optional<std::size_t> at;
                if (auto found = index.find(r.digest); found != index.end())
                    at = found->second;
                else if (auto stub = stub_at.find(r.digest); stub != stub_at.end())
                    at = stub->second;
                if (at && !placed[*at]) {
                    withdraw.insert(p);
                    break;
                }
            }
        }
        bool grew = false;
        for (std::size_t p : withdraw) grew = excluded.insert(p).second || grew;
        if (!grew) return result;
    }
}

namespace {

struct Text {
    std::string canonical;
    std::string digest;
};

Text text_of(const model::SignedEvent& event) {
    Text t{crypto::canonical(event), {}};
    t.digest = crypto::hash_bytes(t.canonical);
    return t;
}

}  // namespace

std::vector<Incoming> incoming_of(std::vector<model::SignedEvent> events, const store::Progress& progress) {
    const std::size_t total = events.size();
    auto texts = parallel_map(std::span<const model::SignedEvent>(events), text_of,
                              [&](std::size_t done) { report(progress, done / 2, total); });

    std::vector<Incoming> incoming;
    incoming.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        if (!texts[i].ok()) throw texts[i].error();
        Text t = std::move(texts[i]).value();
        incoming.push_back(Incoming{std::move(events[i]), std::move(t.digest), std::move(t.canonical), {}});
    }
    return incoming;
}

namespace {

// Whether the canonical writer writes `s` as it stands between its quotes.
bool plain_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// The event's texts and its body's canonical text, which the signature check
// takes: the envelope's text is the body's with the two hex strings after it,
// so the body is made canonical once for both.
Text text_with_body(const model::SignedEvent& event, std::string& body) {
    body = crypto::canonical(event.body);
    Text t;
    if (plain_text(event.signature) && plain_text(event.signer))
        t.canonical = crypto::detail::envelope_text(body, event.signature, event.signer);
    else
        t.canonical = crypto::canonical(event);
    t.digest = crypto::hash_bytes(t.canonical);
    return t;
}

}  // namespace

std::optional<std::vector<Incoming>> checked_ahead(std::vector<model::SignedEvent>& events,
                                                   const std::map<base::Uuid, std::string>& keys,
                                                   std::size_t threads) {
    auto made = parallel_map_on(
        threads, std::span<const model::SignedEvent>(events),
        [&keys](const model::SignedEvent& event) {
            std::string body;
            std::pair<Text, std::string> out{text_with_body(event, body), {}};
            const auto key = keys.find(event.body.device_id);
            if (key == keys.end()) return out;
            try {
                event.verify_canonical(key->second, crypto::tag::event, body);
                out.second = key->second;
            } catch (const Error&) {
                // Admission verifies it again and reports the failure in its place.
            }
            return out;
        },
        no_progress);
    for (const auto& m : made)
        if (!m.ok()) return std::nullopt;
    std::vector<Incoming> out;
    out.reserve(made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        auto [text, key] = std::move(made[i]).value();
        out.push_back(Incoming{std::move(events[i]), std::move(text.digest), std::move(text.canonical), std::move(key)});
    }
    events.clear();
    return out;
}

Applied apply(sqlite::Connection& conn, const model::Context& context, std::vector<model::SignedEvent> events,
              bool trusted, bool force_rebuild, const store::Progress& progress) {
    return apply_prepared(conn, context, incoming_of(std::move(events), progress), trusted, force_rebuild, progress);
}

Applied apply_prepared(sqlite::Connection& conn, const model::Context& context, std::vector<Incoming> incoming,
                       bool trusted, bool force_rebuild, const store::Progress& progress) {
    const std::size_t total = incoming.size();

    // Admission: known events leave the batch; a stub's content is taken in
    // again, which only the rebuild can place. What is admitted moves up in
    // place, so that a large batch is never held twice.
    Presence presence(conn);
    std::size_t kept = 0;
    {
        std::unordered_set<std::string> seen;
        seen.reserve(incoming.size());
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            Incoming& item = incoming[i];
            if (!seen.insert(item.digest).second) continue;
            std::optional<NodeRow> row = node(conn, item.digest);
            // An event that stays in the batch is looked up there first, so only
            // the rows found here need noting.
            if (row) presence.note(item.digest, true);
            if (row && !row->stub) continue;
            if (row) force_rebuild = true;
            if (kept != i) incoming[kept] = std::move(item);
            ++kept;
        }
    }
    incoming.erase(incoming.begin() + static_cast<std::ptrdiff_t>(kept), incoming.end());
    std::vector<Incoming> batch = std::move(incoming);
    if (batch.empty() && !force_rebuild) return {};

    store::GrantedDevices granted;
    for (auto& grant : store::all_json<crypto::Signed<model::Grant>>(conn, store::Table::grants)) {
        const base::Uuid device = grant.body.device.id;
        granted.insert_or_assign(device, std::move(grant));
    }
    std::set<base::Uuid> revoked;
    for (const auto& revocation : store::all_json<crypto::Signed<model::Revocation>>(conn, store::Table::revocations))
        revoked.insert(revocation.body.device);

    {
        auto checked = parallel_map(
            std::span<const Incoming>(batch),
            [&granted, &context, trusted](const Incoming& item) {
                store::check_event(item.event, granted, context, !trusted && !verified_ahead(item, granted));
                return true;
            },
            [&](std::size_t done) { report(progress, total / 2 + done / 2, total); });
        for (const auto& result : checked)
            if (!result.ok()) throw result.error();
    }

    std::unordered_set<std::string_view> digests;
    digests.reserve(batch.size());
    for (const Incoming& item : batch) digests.insert(item.digest);
    auto depend = [&](const std::string& d) {
        if (!digests.contains(d)) presence.look_up(d);
    };
    for (const Incoming& item : batch)
        each_dependency(item.event.body.previous_event_hash, item.event.body.parents, depend);

    std::map<std::string, std::vector<Stub>> stubs;
    for (std::size_t p = 0; p < batch.size(); ++p) {
        if (!is_purge(batch[p])) continue;
        for (const model::ErasedEvent& r : *batch[p].event.body.payload.erased()) {
            if (digests.contains(r.digest) || presence.present(r.digest)) continue;
            stubs[r.digest].push_back(Stub{p, r});
        }
    }
    for (const auto& entry : stubs) {
        const model::ErasedEvent& r = entry.second.front().record;
        each_dependency(r.previous_event_hash, r.parents, depend);
        // A later listing that disagrees is the rebuild's to judge, but its
        // dependencies are asked all the same, should it come to stand in.
        for (std::size_t i = 1; i < entry.second.size(); ++i)
            each_dependency(entry.second[i].record.previous_event_hash, entry.second[i].record.parents, depend);
    }

    const std::vector<std::size_t> positions = order(batch, presence.known(), stubs);

    Applied applied;
    digests.clear();
    std::vector<Incoming> ordered;
    bool as_given = positions.size() == batch.size();
    for (std::size_t i = 0; as_given && i < positions.size(); ++i) as_given = positions[i] == i;
    if (as_given) {
        // The usual batch of this device's own events: already in order, kept as it is.
        ordered = std::move(batch);
    } else {
        std::vector<bool> in_order(batch.size(), false);
        for (std::size_t p : positions) in_order[p] = true;
        for (std::size_t p = 0; p < batch.size(); ++p)
            if (!in_order[p]) applied.pending.push_back(std::move(batch[p].event));
        ordered.reserve(positions.size());
        for (std::size_t p : positions) ordered.push_back(std::move(batch[p]));
        std::vector<Incoming>().swap(batch);
    }
    applied.applied = ordered.size();

    if (force_rebuild || needs_rebuild(conn, ordered, revoked))
        rebuild_with(conn, context, ordered, progress);
    else if (!ordered.empty())
        extend(conn, std::move(ordered), progress);
    store::check_event_limit(conn);
    return applied;
}

}  // namespace kelvorn::projection

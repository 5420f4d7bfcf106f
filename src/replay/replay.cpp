#include "replay/replay.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "projection/parallel_map.hpp"
#include "projection/stream_map.hpp"
#include "replay/helpers.hpp"
#include "store/admission.hpp"
#include "store/store.hpp"  // check_grant

namespace kelvorn::store {

namespace {

// What one collection may hold, beside the log's own size.
constexpr std::size_t MAX_GRANTS = 64;
constexpr std::size_t MAX_PACKS = 64;
constexpr std::size_t MAX_LINKS = 256;
constexpr std::size_t MAX_CLAIMS = 10000;

using Position = std::pair<base::Uuid, std::uint64_t>;

struct PositionHash {
    std::size_t operator()(const Position& p) const noexcept {
        return std::hash<base::Uuid>{}(p.first) ^ (std::hash<std::uint64_t>{}(p.second) * 0x9e3779b97f4a7c15ULL);
    }
};

}  // namespace

namespace detail {

void check_collection_limits(const Bundle& b, std::size_t max_events) {
    if (b.events.size() > max_events || b.grants.size() > MAX_GRANTS ||
        b.packs.size() > MAX_PACKS || b.links.size() > MAX_LINKS || b.claims.size() > MAX_CLAIMS ||
        b.peer_claims.size() > MAX_CLAIMS || b.proofs.size() > MAX_CLAIMS)
        throw kelvorn::fault("prototype collection limit exceeded");
}

}  // namespace detail

namespace {

GrantedDevices devices(const model::Context& context, const Bundle& b) {
    GrantedDevices granted;
    std::set<std::pair<std::string, std::string>> keys;
    for (const crypto::Signed<model::Grant>& grant : b.grants) {
        check_grant(grant, context);
        const model::Device& d = grant.body.device;
        if (!keys.emplace(d.signing_key, d.transport_key).second) throw kelvorn::fault("duplicate device keys");
        if (!granted.emplace(d.id, grant).second) throw kelvorn::fault("duplicate device UUID");
    }
    return granted;
}

std::map<base::Uuid, model::Revocation> revocations(const model::Context& context, const Bundle& b,
                                                    const GrantedDevices& granted) {
    std::map<base::Uuid, model::Revocation> revoked;
    for (const crypto::Signed<model::Revocation>& signed_revocation : b.revocations) {
        signed_revocation.verify(context.authority, crypto::tag::revocation);
        const model::Revocation& r = signed_revocation.body;
        if (r.collection != context.collection || !granted.contains(r.device)) throw kelvorn::fault("invalid revocation");
        if ((r.through_sequence == 0) != !r.through_hash.has_value()) throw kelvorn::fault("invalid revocation frontier");
        if (!revoked.emplace(r.device, r).second) throw kelvorn::fault("duplicate revocation");
    }
    return revoked;
}

// Everything the replay builds up, step by step, keyed and walked in
// ascending order of its keys.
struct Graph {
    NodeMap nodes;
    // The same nodes for lookups by digest, which a log of this size cannot
    // afford to walk the ordered map for.
    std::unordered_map<std::string_view, const Node*> by_digest;
    std::unordered_set<base::Uuid> event_ids;
    std::unordered_set<Position, PositionHash> positions;
    std::map<std::string, model::ErasedEvent> stubs;
    std::set<std::string> refused;
    // The nodes in ascending digest order, numbered before the checks; then,
    // filled in by settle, whether each is valid (by that position) and the
    // positions in the order of placement.
    std::vector<const NodeMap::value_type*> at;
    // Each digest's place in `at`.
    std::unordered_map<std::string_view, std::uint32_t> index;
    std::vector<char> valid;
    std::vector<std::uint32_t> order;

    const Node* find(std::string_view digest) const {
        const auto it = by_digest.find(digest);
        return it == by_digest.end() ? nullptr : it->second;
    }
    void add(const std::string& digest, Node node) {
        // Logs arrive in digest order as the database keeps them: a node past
        // the last one goes in without a search.
        if (nodes.empty() || nodes.rbegin()->first < digest) {
            const auto it = nodes.emplace_hint(nodes.end(), digest, std::move(node));
            by_digest.emplace(it->first, &it->second);
            return;
        }
        const auto [it, inserted] = nodes.emplace(digest, std::move(node));
        if (inserted) by_digest.emplace(it->first, &it->second);
    }
};

void full_nodes(Graph& g, const Bundle& b, const std::vector<std::string>& digests) {
    g.by_digest.reserve(b.events.size());
    g.event_ids.reserve(b.events.size());
    g.positions.reserve(b.events.size());
    for (std::size_t i = 0; i < b.events.size(); ++i) {
        const model::Event& e = b.events[i].body;
        if (!g.event_ids.insert(e.event_id).second) throw kelvorn::fault("event UUID equivocation");
        if (!g.positions.emplace(e.device_id, e.sequence).second) throw kelvorn::fault("replica sequence fork");
        Node node;
        node.parents = e.parents;
        node.previous = e.previous_event_hash;
        node.event = &b.events[i];
        node.device = e.device_id;
        node.sequence = e.sequence;
        node.entity = e.entity_id;
        node.event_id = e.event_id;
        g.add(digests[i], std::move(node));
    }
}

// Whether every entry of one purge agrees with the log. Entries that name
// neither a held event nor a stub must not take a place or an id that is
// already taken, by the log or by another entry of the same purge.
bool purge_matches(const Graph& g, const std::vector<model::ErasedEvent>& erased,
                   std::map<std::string, const model::ErasedEvent*>& fresh) {
    std::set<Position> positions;
    std::set<base::Uuid> ids;
    for (const model::ErasedEvent& entry : erased) {
        if (const Node* held = g.find(entry.digest)) {
            // A purge yields no erased form, so naming one fails here.
            if (!model::erases(entry, held->event->body)) return false;
        } else if (auto stub = g.stubs.find(entry.digest); stub != g.stubs.end()) {
            if (!(stub->second == entry)) return false;
        } else if (auto seen = fresh.find(entry.digest); seen != fresh.end()) {
            if (!(*seen->second == entry)) return false;
        } else {
            const Position at{entry.device_id, entry.sequence};
            if (g.positions.contains(at) || g.event_ids.contains(entry.event_id)) return false;
            if (!positions.insert(at).second || !ids.insert(entry.event_id).second) return false;
            fresh.emplace(entry.digest, &entry);
        }
    }
    return true;
}

void match_purges(Graph& g, const Bundle& b, const std::vector<std::string>& digests) {
    for (std::size_t i = 0; i < b.events.size(); ++i) {
        const std::vector<model::ErasedEvent>* erased = b.events[i].body.payload.erased();
        if (!erased || erased->empty()) continue;
        std::map<std::string, const model::ErasedEvent*> fresh;
        if (!purge_matches(g, *erased, fresh)) {
            g.refused.insert(digests[i]);
            continue;
        }
        // The first purge to name an erased event decides its stub.
        for (const auto& [digest, entry] : fresh) {
            g.positions.emplace(entry->device_id, entry->sequence);
            g.event_ids.insert(entry->event_id);
            g.stubs.emplace(digest, *entry);
        }
    }
}

void stub_nodes(Graph& g, const GrantedDevices& granted) {
    for (const auto& [digest, entry] : g.stubs) {
        if (!granted.contains(entry.device_id)) throw kelvorn::fault("erased event author not authorized");
        Node node;
        node.parents = entry.parents;
        node.previous = entry.previous_event_hash;
        node.stub = true;
        node.erased_kind = entry.kind;
        node.device = entry.device_id;
        node.sequence = entry.sequence;
        node.entity = entry.entity_id;
        node.event_id = entry.event_id;
        g.add(digest, std::move(node));
    }
}

void check_frontiers(const Graph& g, const std::map<base::Uuid, model::Revocation>& revoked) {
    for (const auto& [device, r] : revoked) {
        if (!r.through_hash) continue;
        const Node* frontier = g.find(*r.through_hash);
        if (!frontier) continue;
        if (frontier->device != device || frontier->sequence != r.through_sequence)
            throw kelvorn::fault("revocation frontier mismatch");
    }
}

void check_chain(const Graph& g, const Node& node) {
    if (node.sequence == 1) {
        if (node.previous) throw kelvorn::fault("first event has predecessor");
        return;
    }
    if (!node.previous) throw kelvorn::fault("missing previous hash");
    const Node* prev = g.find(*node.previous);
    if (!prev) throw kelvorn::fault("missing previous event; retry complete sync");
    if (prev->device != node.device || prev->sequence + 1 != node.sequence)
        throw kelvorn::fault("invalid author chain");
}

// A contact's first event: one creation per contact.
void check_creation(const Node& node, std::unordered_set<base::Uuid>& created) {
    const bool creation =
        node.kind() == "put" && (node.stub || node.event->body.event_type == model::EventType::qso_created);
    if (!creation || !created.insert(node.entity).second) throw kelvorn::fault("invalid or duplicate QSO creation");
}

// A later event of a contact, against its parents.
void check_change(const Graph& g, const Node& node) {
    const std::string kind = node.kind();
    bool any_delete = false;
    bool every_delete = true;
    for (const std::string& digest : node.parents) {
        const Node* parent = g.find(digest);
        if (!parent) throw kelvorn::fault("missing QSO parent; retry complete sync");
        if (parent->entity != node.entity) throw kelvorn::fault("parent belongs to different QSO");
        if (parent->is_purge()) throw kelvorn::fault("an erased QSO cannot change again");
        const bool is_delete = parent->is_delete();
        any_delete = any_delete || is_delete;
        every_delete = every_delete && is_delete;
    }
    if (kind == "put" && any_delete) throw kelvorn::fault("tombstone requires explicit restore");
    if (kind == "restore" && !any_delete) throw kelvorn::fault("restore without delete parent");
    if (kind == "purge") {
        const std::vector<model::ErasedEvent>& erased = *node.event->body.payload.erased();
        std::set<std::string> listed;
        for (const model::ErasedEvent& entry : erased) listed.insert(entry.digest);
        bool inside = !erased.empty() && every_delete;
        for (const std::string& digest : node.parents) inside = inside && listed.contains(digest);
        if (!inside) throw kelvorn::fault("only a QSO in the trash can be erased");
    }
}

// Each node is judged against the graph on worker threads, which only read
// it; the creations, which must be told apart across contacts, are counted
// after, in the same digest order, so the first fault found is the one a walk
// in that order meets first.
void check_graph(const Graph& g) {
    auto judged = projection::parallel_map(
        std::span<const NodeMap::value_type* const>(g.at),
        [&g](const NodeMap::value_type* entry) {
            const Node& node = entry->second;
            check_chain(g, node);
            if (!node.is_confirm() && !node.parents.empty()) check_change(g, node);
            return char{1};
        },
        projection::no_progress);
    std::unordered_set<base::Uuid> created;
    created.reserve(g.at.size());
    for (std::size_t i = 0; i < judged.size(); ++i) {
        if (!judged[i].ok()) throw judged[i].error();
        const Node& node = g.at[i]->second;
        if (!node.is_confirm() && node.parents.empty()) check_creation(node, created);
    }
}

// The nodes in ascending digest order, for the steps that number them.
void number(Graph& g) {
    g.at.clear();
    g.at.reserve(g.nodes.size());
    g.index.clear();
    g.index.reserve(g.nodes.size());
    for (const NodeMap::value_type& entry : g.nodes) {
        g.index.emplace(entry.first, static_cast<std::uint32_t>(g.at.size()));
        g.at.push_back(&entry);
    }
}

// Kahn's algorithm over parents and chain links, with a stack so that a
// chain is followed to its end before a sibling starts; validity flows along.
// Nodes are numbered in ascending digest order and the edges kept as flat
// index lists, since a log of millions of events cannot afford a map per edge.
void settle(Graph& g, const std::map<base::Uuid, model::Revocation>& revoked) {
    constexpr std::uint32_t MISSING = UINT32_MAX;
    const std::size_t n = g.nodes.size();
    const std::vector<const NodeMap::value_type*>& at = g.at;
    const std::unordered_map<std::string_view, std::uint32_t>& index = g.index;
    // A node's dependencies are its parents, then its previous event; one named
    // twice counts twice. A digest that names no node can never be resolved.
    std::vector<std::uint32_t> deps;
    std::vector<std::size_t> deps_from(n + 1, 0);
    std::vector<std::size_t> dependents_count(n + 1, 0);
    auto add = [&](const std::string& digest) {
        const auto it = index.find(digest);
        const std::uint32_t dep = it == index.end() ? MISSING : it->second;
        deps.push_back(dep);
        if (dep != MISSING) ++dependents_count[dep];
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Node& node = at[i]->second;
        for (const std::string& parent : node.parents) add(parent);
        if (node.previous) add(*node.previous);
        deps_from[i + 1] = deps.size();
    }
    // Each dependency's dependents, in ascending digest order of the dependent.
    std::vector<std::size_t> dependents_from(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) dependents_from[i + 1] = dependents_from[i] + dependents_count[i];
    std::vector<std::uint32_t> dependents(dependents_from[n]);
    std::vector<std::size_t> fill(dependents_from.begin(), dependents_from.end() - 1);
    std::vector<std::size_t> degree(n);
    std::vector<std::uint32_t> ready;
    for (std::size_t i = 0; i < n; ++i) {
        degree[i] = deps_from[i + 1] - deps_from[i];
        for (std::size_t k = deps_from[i]; k < deps_from[i + 1]; ++k)
            if (deps[k] != MISSING) dependents[fill[deps[k]]++] = static_cast<std::uint32_t>(i);
        if (degree[i] == 0) ready.push_back(static_cast<std::uint32_t>(i));
    }

    std::vector<char> valid(n, 0);
    std::vector<std::uint32_t> order;
    order.reserve(n);
    while (!ready.empty()) {
        const std::uint32_t i = ready.back();
        ready.pop_back();
        const std::string& digest = at[i]->first;
        const Node& node = at[i]->second;
        bool ok = true;
        for (std::size_t k = deps_from[i]; k < deps_from[i + 1]; ++k) ok = ok && valid[deps[k]];
        if (auto r = revoked.find(node.device); r != revoked.end()) {
            const model::Revocation& rev = r->second;
            ok = ok && rev.through_hash && node.sequence <= rev.through_sequence &&
                 g.find(*rev.through_hash) &&
                 (node.sequence != rev.through_sequence || digest == *rev.through_hash);
        }
        valid[i] = ok;
        order.push_back(i);
        for (std::size_t k = dependents_from[i]; k < dependents_from[i + 1]; ++k)
            if (--degree[dependents[k]] == 0) ready.push_back(dependents[k]);
    }
    if (order.size() < n) throw kelvorn::fault("causal cycle");

    g.valid = std::move(valid);
    g.order = std::move(order);
}

// The graph of a bundle whose every event passed its checks, settled, and
// what the node rows need of it: the rows themselves and the erased sets.
void project_nodes(Graph& g, Projection& out, const Bundle& bundle, const GrantedDevices& granted,
                   const std::map<base::Uuid, model::Revocation>& revoked, const std::vector<std::string>& digests) {
    full_nodes(g, bundle, digests);
    match_purges(g, bundle, digests);
    stub_nodes(g, granted);
    check_frontiers(g, revoked);
    number(g);
    check_graph(g);
    settle(g, revoked);

    const std::size_t n = g.at.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [digest, node] = *g.at[i];
        if (!node.is_purge() || !g.valid[i] || g.refused.contains(digest)) continue;
        out.erased_contacts.insert(node.entity);
        for (const model::ErasedEvent& entry : *node.event->body.payload.erased()) {
            const Node* named = g.find(entry.digest);
            if (named && !named->stub) out.erased_events.insert(entry.digest);
        }
    }

    auto rows = projection::parallel_map(
        std::span<const std::uint32_t>(g.order),
        [&g](std::uint32_t i) {
            const auto& [digest, node] = *g.at[i];
            return node_row(digest, node, g.valid[i] != 0, g.refused.contains(digest));
        },
        projection::no_progress);
    out.nodes.reserve(n);
    for (auto& row : rows) {
        if (!row.ok()) throw row.error();
        out.nodes.push_back(std::move(row).value());
    }
}

// The views and confirmations of a settled graph. Reads what project_nodes
// filled in and writes nothing else of `out`.
void project_views(const Graph& g, Projection& out) {
    const std::size_t n = g.at.size();
    // A valid event that is no confirmation is a head of its contact until a
    // valid event of the same contact names it as a parent: an invalid event
    // takes no version away.
    std::vector<char> ended(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!g.valid[i]) continue;
        const Node& node = g.at[i]->second;
        for (const std::string& parent : node.parents) {
            const auto it = g.index.find(parent);
            if (it != g.index.end() && g.at[it->second]->second.entity == node.entity) ended[it->second] = 1;
        }
    }
    // By contact, then by digest: the nodes are numbered in digest order.
    std::vector<std::uint32_t> heads;
    for (std::size_t i = 0; i < n; ++i)
        if (g.valid[i] && !ended[i] && !g.at[i]->second.is_confirm()) heads.push_back(static_cast<std::uint32_t>(i));
    std::stable_sort(heads.begin(), heads.end(), [&g](std::uint32_t a, std::uint32_t b) {
        return g.at[a]->second.entity < g.at[b]->second.entity;
    });
    std::vector<Head> own;
    for (std::size_t k = 0; k < heads.size();) {
        const base::Uuid& entity = g.at[heads[k]]->second.entity;
        own.clear();
        for (; k < heads.size() && g.at[heads[k]]->second.entity == entity; ++k)
            own.push_back(Head{g.at[heads[k]]->first, &g.at[heads[k]]->second});
        if (std::optional<model::QsoView> view = contact_view(entity, own, g.refused))
            out.views.push_back(std::move(*view));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [digest, node] = *g.at[i];
        if (auto row = confirmation_row(digest, node, g.valid[i] != 0, out.erased_events, out.erased_contacts))
            out.confirmations.push_back(std::move(*row));
    }
}

// A chunk of event positions whose signatures one worker checks.
using Positions = std::vector<std::size_t>;

struct SignatureCheck {
    const Bundle* bundle;
    const GrantedDevices* granted;
    // The author was found granted by the checks before.
    char operator()(std::size_t i) const {
        const model::SignedEvent& event = bundle->events[i];
        event.verify(granted->at(event.body.device_id).body.device.signing_key, crypto::tag::event);
        return 1;
    }
};

}  // namespace

struct Replay::Impl {
    const model::Context& context;
    const Bundle& bundle;
    Progress progress;
    GrantedDevices granted;
    std::map<base::Uuid, model::Revocation> revoked;
    std::vector<std::string> digests;
    projection::StreamMap<std::size_t, SignatureCheck> signatures;
    bool finished = false;
    Graph graph;

    Impl(const model::Context& c, const Bundle& b, std::vector<std::string> given, const Progress& p)
        : context(c),
          bundle(b),
          progress(p),
          // The limits are checked before anything else is read.
          granted((detail::check_collection_limits(b, static_cast<std::size_t>(MAX_LOG_EVENTS)), devices(c, b))),
          revoked(revocations(c, b, granted)),
          digests(std::move(given)),
          signatures(b.events.size() < projection::PARALLEL_FROM ? 0 : projection::stream_workers(),
                     SignatureCheck{&b, &granted}) {}
};

Replay::Replay(const model::Context& context, const Bundle& bundle, const Progress& progress)
    : Replay(context, bundle, {}, progress) {}

Replay::Replay(const model::Context& context, const Bundle& bundle, std::vector<std::string> digests,
               const Progress& progress) {
    const bool digested = !digests.empty() || bundle.events.empty();
    if (digested && digests.size() != bundle.events.size()) throw kelvorn::fault("one digest per event is needed");
    impl_ = std::make_unique<Impl>(context, bundle, std::move(digests), progress);
    Impl& r = *impl_;
    const std::span<const model::SignedEvent> events(bundle.events);
    // Every check but the signature, so the graph only ever sees events of the
    // right form by granted authors. A failure here is reported as check_events
    // reports it, which checks each event whole, in event order.
    auto checked = projection::parallel_map(
        events,
        [&r, digested](const model::SignedEvent& event) {
            check_event(event, r.granted, r.context, false);
            return digested ? std::string() : model::event_digest(event);
        },
        projection::no_progress);
    for (const auto& result : checked) {
        if (result.ok()) continue;
        check_events(events, r.granted, context, progress);
        throw result.error();
    }
    if (!digested) {
        r.digests.reserve(checked.size());
        for (auto& result : checked) r.digests.push_back(std::move(result).value());
    }
    checked.clear();

    if (progress) progress(Stage::verify, 0, events.size());
    const std::size_t size = projection::chunk_size(events.size(), projection::usable_threads());
    for (std::size_t from = 0; from < events.size(); from += size) {
        Positions chunk;
        for (std::size_t i = from; i < std::min(events.size(), from + size); ++i) chunk.push_back(i);
        r.signatures.push(std::move(chunk));
    }
    // A short log is not worth a worker: its signatures are checked here.
    if (events.size() < projection::PARALLEL_FROM) finish();
}

Replay::~Replay() = default;

std::size_t Replay::verified() const noexcept { return impl_->signatures.done(); }

std::size_t Replay::size() const noexcept { return impl_->bundle.events.size(); }

bool Replay::verifying() const { return !impl_->finished && !impl_->signatures.idle(); }

void Replay::finish() {
    Impl& r = *impl_;
    if (r.finished) return;
    r.finished = true;
    const std::size_t total = r.bundle.events.size();
    auto results = r.signatures.finish([&r, total](std::size_t done) {
        if (r.progress) r.progress(Stage::verify, done, total);
    });
    for (const auto& result : results)
        if (!result.ok()) throw result.error();
}

Projection Replay::project() {
    Projection out;
    project_nodes(out);
    project_views(out);
    release();
    return out;
}

void Replay::project_nodes(Projection& out) {
    try {
        store::project_nodes(impl_->graph, out, impl_->bundle, impl_->granted, impl_->revoked, impl_->digests);
    } catch (const Error&) {
        finish();
        throw;
    }
}

void Replay::project_views(Projection& out) { store::project_views(impl_->graph, out); }

void Replay::release() noexcept {
    Graph spent = std::move(impl_->graph);
    impl_->graph = Graph();
}

Projection project_all_with(const model::Context& context, const Bundle& bundle, const Progress& progress) {
    Replay replay(context, bundle, progress);
    Projection result = replay.project();
    replay.finish();
    return result;
}

}  // namespace kelvorn::store

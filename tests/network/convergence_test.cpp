// Convergence of real sessions under faults: four profiles write seeded
// histories and sync over loopback in random partitions, some sessions through
// a proxy that spoils one frame, some pages delivered shuffled and twice, one
// device revoked midway. After healing, every unrevoked device holds what one
// full rebuild of every record a member can hold gives. KELVORN_SYNC_SEED
// replays one seed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "projection/queries.hpp"
#include "replay/rebuild.hpp"
#include "../support/history.hpp"
#include "sync_support.hpp"

namespace kelvorn::network::sync_test {
namespace {

using collection_support::count;
using store::testing_support::message_of;

constexpr std::string_view DIFFERS = "peer acknowledgement differs from local durable state; retry synchronization";

struct Device {
    std::string name;
    std::filesystem::path folder;
    base::Uuid id;
    std::unique_ptr<peer_support::PeerServer> server;
    std::unique_ptr<peer_support::FaultProxy> proxy;
};

// One planned session: `client` dials `server`, maybe through its proxy.
struct Session {
    std::size_t client, server;
    std::optional<peer_support::Plan> plan;
    // Filled in by the run.
    bool dialled = false;
    std::string client_result, server_result;
    std::optional<std::string> client_row_before, server_row_before;
};

Session session(std::size_t client, std::size_t server) {
    Session s;
    s.client = client;
    s.server = server;
    return s;
}

class IntegrationSyncConvergence : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        clock_ = std::make_shared<base::ManualClock>(collection_support::NOW_MILLIS, 1'000'000);
    }
    void TearDown() override {
        for (Device& d : devices_) {
            d.proxy.reset();
            d.server.reset();
        }
        stores_.clear();
        StoreTest::TearDown();
    }

    void add_device(const std::string& name, bool admin) {
        Device d;
        d.name = name;
        d.folder = root_ / name;
        auto s = std::make_unique<store::Store>(store::Store::init_with_secure_store(d.folder, name, admin, secure_));
        s->set_clock(clock_);
        if (admin) {
            context_ = s->context();
        } else {
            s->join(context_, stores_[0]->issue_grant(s->identity().device, std::nullopt));
        }
        d.id = s->identity().device.id;
        d.server = std::make_unique<peer_support::PeerServer>(d.folder, secure_, clock_);
        d.proxy = std::make_unique<peer_support::FaultProxy>(d.server->port());
        devices_.push_back(std::move(d));
        stores_.push_back(std::move(s));
    }

    std::optional<std::string> row(std::size_t on, std::size_t about) {
        store::Store s = store::Store::open_with_secure_store(devices_[on].folder, secure_);
        return store::detail::row_text(s.connection(), store::Table::peer_sync, devices_[about].id.to_string());
    }

    // Runs one session on the calling thread with a store of its own.
    void run(Session& session) {
        Device& server = devices_[session.server];
        const std::string address = session.plan ? server.proxy->address() : server.server->address();
        if (session.plan) server.proxy->set_plan(*session.plan);
        session.client_row_before = row(session.client, session.server);
        session.server_row_before = row(session.server, session.client);
        const std::size_t before = server.server->results().size();
        TransportFor counting = [&](std::string_view) -> std::unique_ptr<PeerTransport> {
            struct Counting final : PeerTransport {
                Counting(std::shared_ptr<base::Clock> c, bool& d) : inner(std::move(c)), dialled(d) {}
                std::unique_ptr<PeerStream> dial(std::string_view a) override {
                    dialled = true;
                    return inner.dial(a);
                }
                std::string_view route() const override { return inner.route(); }
                TcpTransport inner;
                bool& dialled;
            };
            return std::make_unique<Counting>(clock_, session.dialled);
        };
        session.client_result = message_of([&] {
            store::Store s = store::Store::open_with_secure_store(devices_[session.client].folder, secure_);
            s.set_clock(clock_);
            (void)sync_routes(s, PeerRoutes{server.id, {address}}, counting, *clock_);
        });
        if (session.dialled) {
            const std::vector<std::string> results = server.server->wait_results(before + 1);
            session.server_result = results.size() > before ? results[before] : "(no result)";
            if (session.server_result.empty()) session.server_result = "(no error)";
        } else {
            session.server_result = "(not dialled)";
        }
    }

    // What a session must leave: a success on the client only over an
    // agreement both sides recorded; a failed side's row as it was.
    void check(const Session& s) {
        const std::string what = devices_[s.client].name + " -> " + devices_[s.server].name +
                                 (s.plan ? " via " + s.plan->text() : std::string(" direct")) + ": client " +
                                 s.client_result + ", server " + s.server_result;
        SCOPED_TRACE(what);
        const std::optional<std::string> client_row = row(s.client, s.server);
        const std::optional<std::string> server_row = row(s.server, s.client);
        if (s.client_result == "(no error)") {
            EXPECT_EQ(s.server_result, "(no error)");
            ASSERT_TRUE(client_row && server_row);
            const PeerSync c = store::detail::read_whole<PeerSync>(*client_row);
            const PeerSync v = store::detail::read_whole<PeerSync>(*server_row);
            EXPECT_EQ(c.state_hash, v.state_hash);
            agreed_.insert(c.state_hash);
        } else {
            EXPECT_EQ(client_row, s.client_row_before);
        }
        if (s.server_result == "(no error)") {
            if (server_row) agreed_.insert(store::detail::read_whole<PeerSync>(*server_row).state_hash);
        } else if (s.server_result != "(not dialled)") {
            EXPECT_EQ(server_row, s.server_row_before);
        }
        ++outcomes_[s.client_result == "(no error)" ? "ok" : s.plan ? "failed under a fault" : "failed"];
        if (s.client_result != "(no error)" && !s.plan) ++outcomes_["failed: " + s.client_result];
    }

    // Sessions in batches in which no device takes part twice, each batch at once.
    void run_all(std::vector<Session>& sessions) {
        std::vector<bool> done(sessions.size(), false);
        for (std::size_t left = sessions.size(); left > 0;) {
            std::set<std::size_t> busy;
            std::vector<std::size_t> batch;
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                if (done[i] || busy.contains(sessions[i].client) || busy.contains(sessions[i].server)) continue;
                // One proxy serves one plan at a time: faulted sessions of one server go apart anyway.
                busy.insert(sessions[i].client);
                busy.insert(sessions[i].server);
                batch.push_back(i);
            }
            std::vector<std::future<void>> running;
            for (std::size_t i : batch)
                running.push_back(std::async(std::launch::async, [this, &sessions, i] { run(sessions[i]); }));
            for (auto& f : running) f.get();
            for (std::size_t i : batch) {
                check(sessions[i]);
                done[i] = true;
                --left;
            }
        }
    }

    // The real pager's pages from `from` to `to`, shuffled and one sent twice.
    void shuffled_pages(std::size_t from, std::size_t to, std::mt19937& rng) {
        store::Store& x = *stores_[from];
        store::Store& y = *stores_[to];
        std::vector<store::Bundle> pages;
        try {
            DeltaPages pager(x, Inventory::of(y));
            Page p;
            do {
                p = pager.next(x);
                pages.push_back(std::move(p.bundle));
            } while (p.more);
        } catch (const Error& e) {
            ADD_FAILURE() << "pager: " << e.full_message();
            return;
        }
        pages.push_back(pages[rng() % pages.size()]);
        std::shuffle(pages.begin(), pages.end(), rng);
        std::vector<model::SignedEvent> held;
        for (store::Bundle& page : pages) merge_received(y, std::move(page), held);
        EXPECT_TRUE(held.empty()) << held.size() << " events still wait";
        ++outcomes_["paged"];
    }

    bool knows_own_revocation(std::size_t d) {
        return count(stores_[d]->connection(),
                     "SELECT count(*) FROM revocations WHERE id='" + devices_[d].id.to_string() + "'") > 0;
    }

    std::vector<std::string> hashes(const std::vector<std::size_t>& which) {
        std::vector<std::string> out;
        for (std::size_t d : which) out.push_back(stores_[d]->state_hash());
        return out;
    }

    std::shared_ptr<base::ManualClock> clock_;
    model::Context context_;
    std::vector<Device> devices_;
    std::vector<std::unique_ptr<store::Store>> stores_;
    std::set<std::string> agreed_;
    std::map<std::string, int> outcomes_;
};

TEST_F(IntegrationSyncConvergence, SeededRoundsUnderFaultsHealToOneRebuild) {
    unsigned seed = std::random_device{}();
    if (const char* s = std::getenv("KELVORN_SYNC_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::cout << "KELVORN_SYNC_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 rng(seed);

    for (const char* name : {"alpha", "bravo", "charlie"}) add_device(name, devices_.empty());
    constexpr std::size_t C = 2;
    history_support::History history(stores_, seed);
    bool revoked = false;

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 2) add_device("delta", false);
        for (std::size_t d = 0; d < stores_.size(); ++d) {
            if (d == C && revoked) continue;
            for (std::size_t n = 1 + rng() % 3; n > 0; --n) history.write(d);
        }
        if (round == 3) {
            // The administrator hears from C first, then revokes it: C writes no more.
            std::vector<Session> one{session(C, 0)};
            run_all(one);
            stores_[0]->revoke(devices_[C].id);
            revoked = true;
            // Not told yet, C erases a contact and hands the purge to B, which
            // takes it: once B hears of the revocation, the purge stops
            // counting there and B must get the erased content back.
            history.erase(C);
            std::vector<Session> to_b{session(C, 1)};
            run_all(to_b);
        }
        // A random partition: some pairs only, each one way round.
        std::vector<Session> sessions;
        for (std::size_t x = 0; x < stores_.size(); ++x)
            for (std::size_t y = x + 1; y < stores_.size(); ++y) {
                if (rng() % 3 == 0) continue;
                Session s = rng() % 2 ? session(x, y) : session(y, x);
                if (rng() % 10 < 3) s.plan = peer_support::Plan::random(rng);
                sessions.push_back(s);
            }
        run_all(sessions);
        // One pair gets the pager's pages out of order.
        const std::size_t from = rng() % stores_.size();
        const std::size_t to = (from + 1 + rng() % (stores_.size() - 1)) % stores_.size();
        if (!(revoked && (from == C || to == C))) shuffled_pages(from, to, rng);
        clock_->advance(1000);
    }

    // Heal among the unrevoked devices until two whole rounds change nothing.
    const std::vector<std::size_t> members = {0, 1, 3};
    int quiet = 0;
    for (int pass = 0; pass < 10 && quiet < 2; ++pass) {
        const std::vector<std::string> before = hashes(members);
        std::vector<Session> sessions;
        for (std::size_t x : members)
            for (std::size_t y : members)
                if (x != y) sessions.push_back(session(x, y));
        for (Session& s : sessions) {
            run(s);
            check(s);
        }
        quiet = hashes(members) == before ? quiet + 1 : 0;
    }
    EXPECT_EQ(quiet, 2) << "the devices did not settle";

    const std::vector<std::string> end = hashes(members);
    EXPECT_EQ(end[0], end[1]);
    EXPECT_EQ(end[0], end[2]);

    // A fresh profile with every record a member can hold, rebuilt once: the
    // members' records, and of C's its own events through the revocation's
    // last one, which the administrator held when it revoked. Nothing else of
    // C's can reach a member: C takes no part in the healing, and a member
    // that knows of the revocation neither serves C nor is served by it. C's
    // events past that point reach the members only if C handed them on
    // while nobody knew, and they never count; where a member then erased
    // one by a purge that stopped counting with it, C alone still has its
    // content and the members rightly keep the stub. What C holds of others'
    // events came from the members, whose own records show what they kept.
    const model::Revocation revocation =
        store::all_json<crypto::Signed<model::Revocation>>(stores_[0]->connection(), store::Table::revocations)
            .at(0)
            .body;
    ASSERT_EQ(revocation.device, devices_[C].id);
    std::vector<store::Bundle> records;
    for (std::size_t d : members) records.push_back(stores_[d]->bundle());
    store::Bundle counted = stores_[C]->bundle();
    std::erase_if(counted.events, [&](const model::SignedEvent& e) {
        return e.body.device_id != devices_[C].id || e.body.sequence > revocation.through_sequence;
    });
    records.push_back(std::move(counted));
    store::Store fresh = store::Store::init_with_secure_store(root_ / "fresh", "fresh", false, secure_);
    {
        sqlite::Transaction tx(fresh.connection(), sqlite::Begin::immediate);
        store::set_meta(fresh.connection(), store::CONTEXT_KEY, context_);
        tx.commit();
    }
    // Chains may run through several devices' bundles: passes until nothing waits.
    for (int pass = 0; pass < 4; ++pass)
        for (const store::Bundle& b : records) (void)fresh.merge_page(b, store::quiet);
    EXPECT_EQ(fresh.state_hash(), end[0]);
    store::Store rebuilt = store::Store::open_with_secure_store(root_ / "fresh", secure_);
    {
        sqlite::Transaction tx(rebuilt.connection(), sqlite::Begin::immediate);
        projection::rebuild(rebuilt.connection(), context_, store::quiet);
        tx.commit();
    }
    for (std::size_t d : members) history_support::expect_same(*stores_[d], rebuilt, devices_[d].name);

    // C learns of its revocation at its next sync, if it has not yet.
    Session told = session(C, 0);
    run(told);
    // Said in the program's language whether the client learns it from the
    // server or meets it first in its own store.
    EXPECT_EQ(told.client_result, i18n::text("urządzenie zostało odłączone", "device revoked"));
    EXPECT_TRUE(knows_own_revocation(C));

    // Every stored agreement is one both sides reached in a successful session.
    for (std::size_t d = 0; d < stores_.size(); ++d)
        for (const PeerSync& p : peer_syncs(*stores_[d])) EXPECT_TRUE(agreed_.contains(p.state_hash)) << p.state_hash;

    std::string summary;
    for (const auto& [k, v] : outcomes_) summary += k + "=" + std::to_string(v) + " ";
    RecordProperty("outcomes", summary);
    std::cout << summary << std::endl;
    EXPECT_GT(outcomes_["ok"], 0);
}

}  // namespace
}  // namespace kelvorn::network::sync_test

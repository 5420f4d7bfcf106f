// The remember command through the facade, and the devices of the snapshot
// with their remembered address and stored sync confirmation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../relay_route/addresses.hpp"
#include "../support/collection.hpp"
#include "desktop/snapshot.hpp"
#include "i18n/i18n.hpp"
#include "network/peers.hpp"
#include "support.hpp"
#include "../support/peer_server.hpp"
#include "network/session.hpp"

namespace kelvorn::desktop::test {
namespace {

// Drives the remember, revoke, hide and unhide commands as JSON requests and checks both the
// refusal text and what the store and the snapshot hold afterwards. SetUp creates a logbook and
// grants one other device, "field", access to it; the tests act on that device through a facade
// opened on the same folder, and reopen the store when they need to look at rows. One test adds a
// second logbook and a real TCP session to carry a revocation across. The last test needs no
// store: it checks as a table how a run's result and a stored confirmation merge into one state.
class NetworkSlots : public DesktopTest {
protected:
    // The messages compared below are English, so the language flag is set before anything else
    // runs. The grant is signed with this logbook's own authority secret and written straight into
    // the grants table, which makes the device known without a pairing; remember refuses a device
    // that has no grant.
    void SetUp() override {
        DesktopTest::SetUp();
        i18n::set_english(true);
        store::Store s = init();
        const store::Identity id = s.identity();
        peer_ = collection_support::new_device("field").device;
        const auto g = collection_support::grant(s.context().collection, peer_,
                                                 crypto::Signer::from_secret(id.authority_secret->view()));
        store::insert_json(s.connection(), store::Table::grants, peer_.id.to_string(), g);
        desk_ = Desktop::with_secure_store(folder(), secure_);
    }
    // The facade is released before the base class tears down the folder beneath it, and the
    // language flag goes back to Polish so that it does not carry over into later tests.
    void TearDown() override {
        desk_.reset();
        i18n::set_english(false);
        DesktopTest::TearDown();
    }
    // Gives "" on success and the full message on refusal. The address goes through json::to_text,
    // so its text is quoted and escaped instead of being pasted into the request.
    std::string remember(const base::Uuid& device, std::string_view address) {
        try {
            desk_->execute(request(R"({"command":"remember","device":")" + device.to_string() + R"(","address":)" +
                                   json::to_text(json::Value(std::string(address))) + "}"));
        } catch (const Error& e) {
            return e.full_message();
        }
        return "";
    }
    // Sorted by id, so two readings are equal exactly when the rows are, whatever order the table
    // returns them in.
    std::string peers_rows() {
        return collection_support::rows_of(desk_->open().connection(), "SELECT id, json FROM peers ORDER BY id");
    }
    // The snapshot's entry of the peer device.
    json::Value entry() {
        const json::Value snapshot = desk_->execute(request(R"({"command":"snapshot"})"));
        // ADD_FAILURE does not end the function, so a missing device records the failure and still
        // returns a null value.
        for (const json::Value& d : snapshot.find("devices")->as_array())
            if (*d.find("device")->find("id") == json::Value(peer_.id.to_string())) return d;
        ADD_FAILURE() << "no entry for the peer";
        return json::Value();
    }

    model::Device peer_;
    std::shared_ptr<Desktop> desk_;
};

TEST_F(NetworkSlots, RememberTakesUsableAddressesOnlyAndChangesNothingOnRefusal) {
    using relay_route::testing::endpoint_json;
    using relay_route::testing::relay_entry;
    using relay_route::testing::relayed;
    const std::string route = relayed(endpoint_json(relay_entry("https://relay.example/")));
    struct Case {
        std::string address;
        std::string error;  // "" when stored
    };
    // Two kinds of refusal are told apart. Text that is not an IP and port at all, such as a host
    // name, a missing port, port 65536 (one above the largest) or an IPv6 address without
    // brackets, is answered with a hint on what to enter. Text that reads well but names no single
    // reachable host, such as port 0, the unspecified address or a multicast group, is an invalid
    // peer address.
    const std::vector<Case> cases = {
        {route, ""},
        {"mesh:e30", "invalid relayed address: relayed address is not a valid endpoint address"},
        {"1.2.3.4:7355", ""},
        {"[2001:db8::1]:7355", ""},
        {"1.2.3.4:0", "invalid peer address"},
        {"0.0.0.0:7355", "invalid peer address"},
        {"[::]:7355", "invalid peer address"},
        {"224.0.0.1:7355", "invalid peer address"},
        {"239.255.255.255:1", "invalid peer address"},
        {"[ff02::1]:7355", "invalid peer address"},
        {"host:7355", "enter an IP:port address or an internet route address"},
        {"1.2.3.4", "enter an IP:port address or an internet route address"},
        {"1.2.3.4:65536", "enter an IP:port address or an internet route address"},
        {"::1:7355", "enter an IP:port address or an internet route address"},
        {"", "enter an IP:port address or an internet route address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Read again for each case, because the accepted ones change the row. A refusal must
        // therefore keep the address stored last: "mesh:e30" has to leave the relayed route of the
        // case before it.
        const std::string before = peers_rows();
        const std::string got = remember(peer_.id, c.address);
        // Only the start is compared, as a message may go on with details. For an accepted address
        // the expected prefix is empty and matches anything, which is why the branch below also
        // requires the whole answer to be empty.
        EXPECT_EQ(got.substr(0, c.error.size()), c.error);
        if (c.error.empty()) {
            EXPECT_TRUE(got.empty()) << got;
            EXPECT_EQ(*entry().find("address"), json::Value(c.address));
        } else {
            EXPECT_FALSE(got.empty());
            EXPECT_EQ(peers_rows(), before);
        }
    }
    const std::string before = peers_rows();
    // The address is a good one, so the refusal here comes from the device alone, and it must not
    // leave a row behind.
    EXPECT_EQ(remember(base::Uuid::v4(), "1.2.3.4:7355"), "unknown peer UUID; synchronize grants first");
    EXPECT_EQ(peers_rows(), before);
    // The messages that exist in Polish come in Polish when the flag says so.
    i18n::set_english(false);
    // The prefix is cut in bytes: the Polish text has 38 characters, but "ł" takes two bytes in
    // UTF-8, which makes 39.
    EXPECT_EQ(remember(peer_.id, "mesh:e30").substr(0, 39), "nieprawidłowy adres trasy internetowej");
    EXPECT_EQ(remember(peer_.id, "1.2.3.4:0"), "nieprawidłowy adres peera");
}

TEST_F(NetworkSlots, TheSnapshotShowsTheAddressAndTheStoredConfirmation) {
    // Before anything is remembered or synchronised, both fields are present and null.
    EXPECT_EQ(*entry().find("address"), json::Value());
    EXPECT_EQ(*entry().find("sync"), json::Value());
    base::ManualClock wall(1'740'852'245'750);
    {
        store::Store s = desk_->open();
        // The order of these steps sets the expected count. This event exists when the
        // confirmation is recorded and so is covered by it; the two created after record_sync are
        // not, which gives "pending":2.
        s.create_event(base::Uuid::v4(), model::Change::put(collection_support::contact()), {});
        network::record_sync(s, peer_.id, "ab", wall);
        network::remember_peer(s, network::Peer{peer_.id, "192.168.7.2:7355"});
        // Two events the peer has not confirmed.
        s.create_event(base::Uuid::v4(), model::Change::put(collection_support::contact("OK1AB")), {});
        s.create_event(base::Uuid::v4(), model::Change::put(collection_support::contact("G4XY")), {});
    }
    const json::Value e = entry();
    EXPECT_EQ(*e.find("address"), json::Value("192.168.7.2:7355"));
    // No run has taken place in this facade, so ok is false and checked_at is 0, and only the
    // stored row contributes. Its time is in whole seconds: 1740852245750 ms becomes 1740852245.
    EXPECT_EQ(json::to_text(*e.find("sync")),
              R"({"answered_at":null,"checked_at":0,"confirmed_at":1740852245,"error":null,"ok":false,"pending":2,)"
              R"("routes":[]})");
}

TEST_F(NetworkSlots, AStoredRowThatDoesNotReadFailsTheSnapshot) {
    // The row is written past the normal path, under the peer's real id and with valid JSON of the
    // wrong shape. The snapshot must throw instead of passing over the row as if there were no
    // confirmation.
    store::testing_support::run_bound(desk_->open().connection(),
                                      "INSERT INTO peer_sync(id, json) VALUES (?, '{\"device\":1}')",
                                      {peer_.id.to_string()});
    EXPECT_THROW(desk_->execute(request(R"({"command":"snapshot"})")), Error);
}

TEST_F(NetworkSlots, RevokeChecksTheDeviceThenItsNameAndHidingNeedsARevocation) {
    auto run = [&](const std::string& text) {
        try {
            desk_->execute(request(text));
        } catch (const Error& e) {
            return e.full_message();
        }
        return std::string();
    };
    // The name is escaped by json::to_text, which lets the case with a tab and a no-break space
    // below reach the command as valid JSON.
    auto revoke = [&](const base::Uuid& device, std::string_view name) {
        return run(R"({"command":"revoke","device":")" + device.to_string() + R"(","name":)" +
                   json::to_text(json::Value(std::string(name))) + "}");
    };
    auto hiding = [&](std::string_view command, const base::Uuid& device) {
        return run(R"({"command":")" + std::string(command) + R"(","device":")" + device.to_string() + "\"}");
    };
    auto revocations = [&] {
        return collection_support::count(desk_->open().connection(), "SELECT count(*) FROM revocations");
    };
    // The device is looked up before its name is compared.
    EXPECT_EQ(revoke(base::Uuid::v4(), "field"), "this device does not belong to this log");
    // The comparison is exact: neither another letter case nor a mere beginning of the name will
    // do.
    EXPECT_EQ(revoke(peer_.id, "Field"), "the name does not match the device being revoked");
    EXPECT_EQ(revoke(peer_.id, "fiel"), "the name does not match the device being revoked");
    EXPECT_EQ(hiding("hide_device", peer_.id), "only a revoked device can be hidden");
    EXPECT_EQ(hiding("unhide_device", peer_.id), "only a revoked device can be hidden");
    EXPECT_EQ(revocations(), 0);
    // Surrounding white space, Unicode's too, is forgiven.
    EXPECT_EQ(revoke(peer_.id, " \u00a0field\t"), "");
    EXPECT_EQ(revocations(), 1);
    // A revoked device stays in the snapshot's list, and so does a hidden one; entry() would fail
    // here otherwise. Hiding only sets a flag, which unhiding clears again.
    EXPECT_EQ(*entry().find("revoked"), json::Value(true));
    EXPECT_EQ(hiding("hide_device", peer_.id), "");
    EXPECT_EQ(*entry().find("hidden"), json::Value(true));
    EXPECT_EQ(hiding("unhide_device", peer_.id), "");
    EXPECT_EQ(*entry().find("hidden"), json::Value(false));
    i18n::set_english(false);
    EXPECT_EQ(revoke(base::Uuid::v4(), "field"), "to urządzenie nie należy do tego logu");
}

TEST_F(NetworkSlots, ADeviceWithoutTheAuthorityCannotRevokeAndARevocationTravelsWithTheNextSync) {
    // A second logbook that joined this one: it holds no authority.
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    // The server and the joiner's transport share this manual clock, so the confirmation time can
    // be compared exactly at the end.
    auto clock = std::make_shared<base::ManualClock>(collection_support::NOW_MILLIS, 1'000'000);
    base::Uuid admin_id, joiner_id;
    {
        store::Store admin = desk_->open();
        store::Store joiner = store::Store::init_with_secure_store(other, "joiner", false, secure_);
        // The administrator's store issues the grant for the joiner's device, and the joiner takes
        // over the context together with it. Both stores close with this block, before a facade is
        // opened on the joiner's folder.
        joiner.join(admin.context(), admin.issue_grant(joiner.identity().device, std::nullopt));
        admin_id = admin.identity().device.id;
        joiner_id = joiner.identity().device.id;
    }
    auto joiner_desk = Desktop::with_secure_store(other, secure_);
    const std::string refused = [&] {
        try {
            joiner_desk->execute(request(R"({"command":"revoke","device":")" + peer_.id.to_string() +
                                         R"(","name":"field"})"));
        } catch (const Error& e) {
            return e.full_message();
        }
        return std::string();
    }();
    EXPECT_EQ(refused.substr(0, 33), "cannot revoke the device's access");
    // The fixed prefix is 33 bytes, so more than 35 leaves room for a two-byte separator and at
    // least one byte of the reason.
    EXPECT_GT(refused.size(), 35u);  // the store's reason follows
    EXPECT_EQ(collection_support::count(joiner_desk->open().connection(), "SELECT count(*) FROM revocations"), 0);

    // The same request is accepted from the logbook that holds the authority. It is made before
    // the session, so the revocation is there to be sent when the joiner connects.
    desk_->execute(request(R"({"command":"revoke","device":")" + peer_.id.to_string() + R"(","name":"field"})"));
    peer_support::PeerServer server(folder(), secure_, clock);
    {
        store::Store joiner = joiner_desk->open();
        // Whatever route it is asked for, this gives a plain TCP transport; the only route passed
        // is the server's own address.
        network::TransportFor tcp = [&](std::string_view) -> std::unique_ptr<network::PeerTransport> {
            return std::make_unique<network::TcpTransport>(clock);
        };
        (void)network::sync_routes(joiner, network::PeerRoutes{admin_id, {server.address()}}, tcp, *clock);
        EXPECT_EQ(collection_support::count(joiner.connection(), "SELECT count(*) FROM revocations"), 1);
    }
    // The joiner's snapshot shows the agreement with the administrator.
    const json::Value snapshot = joiner_desk->execute(request(R"({"command":"snapshot"})"));
    // Without this flag a snapshot lacking the administrator would skip every check in the loop
    // and still pass.
    bool found = false;
    for (const json::Value& d : snapshot.find("devices")->as_array()) {
        if (*d.find("device")->find("id") != json::Value(admin_id.to_string())) continue;
        found = true;
        const json::Value& sync = *d.find("sync");
        EXPECT_EQ(*sync.find("confirmed_at"), json::Value(std::int64_t{collection_support::NOW_MILLIS / 1000}));
        EXPECT_EQ(*sync.find("pending"), json::Value(std::uint64_t{0}));
    }
    EXPECT_TRUE(found);
    (void)joiner_id;
}

TEST(DeviceSyncMerge, TheRunGivesTheAttemptAndTheStoredRowTheConfirmation) {
    const base::Uuid a = base::Uuid::v4();
    network::KnowledgeVector local;
    // The local log is at 9 and the peer confirmed 4, so every case with the stored row expects 9
    // - 4 = 5 pending, even where the run itself says 3.
    local.devices[a] = network::Frontier{9, std::string(64, '0')};
    network::PeerSync stored{a, "x", 100, {}};
    stored.confirmed.devices[a] = network::Frontier{4, std::string(64, '0')};
    const RouteFailure refused{"lan", "10.0.0.9:7355", "nothing takes connections"};
    const DeviceSync run{true, 200, std::nullopt, 150, 3, 200, {}};
    // The two failed runs differ in their last answer: one was answered at 90, the other never.
    const DeviceSync failed{false, 300, "refused", std::nullopt, 0, 90, {refused}};
    const DeviceSync never{false, 300, "refused", std::nullopt, 0, std::nullopt, {refused}};
    struct Case {
        const char* what;
        const DeviceSync* run;
        const network::PeerSync* stored;
        std::optional<std::int64_t> started_at;
        std::optional<DeviceSync> expected;
    };
    // With a stored row, the confirmation time and the pending count come from it, while success,
    // check time, error and failed routes come from the run. The answer time is the later of the
    // run's answer and the confirmation, which counts only if it is not older than the start: 100
    // counts for a start at 100 but not at 101, nor when the start is unknown. With answers at 90
    // and 100 and a start at 60, the result is 100.
    const Case cases[] = {
        {"neither", nullptr, nullptr, 50, std::nullopt},
        {"the run alone", &run, nullptr, 50, run},
        {"the stored row alone, start unknown", nullptr, &stored, std::nullopt,
         DeviceSync{false, 0, std::nullopt, 100, 5, std::nullopt, {}}},
        {"both", &run, &stored, std::nullopt, DeviceSync{true, 200, std::nullopt, 100, 5, 200, {}}},
        // The other device dialled in since the start: its confirmation is an answer.
        {"a confirmation since the start", nullptr, &stored, 100, DeviceSync{false, 0, std::nullopt, 100, 5, 100, {}}},
        {"a confirmation from before the start", nullptr, &stored, 101,
         DeviceSync{false, 0, std::nullopt, 100, 5, std::nullopt, {}}},
        {"a failed attempt after an incoming session", &never, &stored, 100,
         DeviceSync{false, 300, "refused", 100, 5, 100, {refused}}},
        {"the later of the run's answer and the confirmation", &failed, &stored, 60,
         DeviceSync{false, 300, "refused", 100, 5, 100, {refused}}},
        {"the run's later answer", &run, &stored, 60, DeviceSync{true, 200, std::nullopt, 100, 5, 200, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(device_sync(c.run, c.stored, local, c.started_at), c.expected);
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test

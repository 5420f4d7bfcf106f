// Inventories and the peer records: the limits as tables, the readers' forms,
// a store's own inventory, remembering peers and recording agreed syncs.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>
#include <string>

#include "json/json.hpp"
#include "network/inventory.hpp"
#include "network/peers.hpp"
#include "../support/collection.hpp"
#include "../support/english.hpp"

namespace kelvorn::network {
namespace {

using store::testing_support::message_of;

// Zero-pads the number to 64 lower-case hex digits, so different numbers give different ids of the
// length and alphabet the hash check accepts. For example, 10 becomes 63 zeros followed by "a".
std::string hex_id(std::size_t i) {
    std::string s = fmt::format("{:064x}", i);
    return s;
}

// The low 16 bits of the number go into the last two bytes, high byte first: 300 gives 0x01 and
// 0x2c. Ids are therefore distinct for numbers up to 65535, far above the 65 needed here. The
// fixed first byte keeps number 0 from producing the all-zero UUID.
base::Uuid device_n(std::size_t i) {
    base::Uuid::Bytes b{};
    b[14] = static_cast<std::uint8_t>(i >> 8);
    b[15] = static_cast<std::uint8_t>(i);
    b[0] = 0x10;
    return base::Uuid(b);
}

// Turns the outcome of a validation into text, so that success can be compared in the same way as
// a failure: an inventory that passes yields "(no error)".
std::string validation(const Inventory& inv) {
    return message_of([&] { Inventory::validate(inv); });
}

TEST(KnowledgeVectorLimits, CountsSequencesAndHashes) {
    const std::string good(64, 'a');
    struct Case {
        std::size_t devices;
        std::uint64_t sequence;
        std::string hash;
        std::string error;
    };
    // Rows sit on both sides of each limit: 64 devices pass and 65 do not, 2,000,000 is the last
    // accepted sequence, zero is refused, and a hash needs exactly 64 hex digits, upper case
    // included.
    const Case cases[] = {
        {64, 1, good, "(no error)"},
        {65, 1, good, "knowledge vector too large"},
        {1, 0, good, "invalid knowledge vector frontier"},
        {1, 2'000'000, good, "(no error)"},
        {1, 2'000'001, good, "invalid knowledge vector frontier"},
        {1, UINT64_MAX, good, "invalid knowledge vector frontier"},
        {1, 5, std::string(64, 'F'), "(no error)"},
        {1, 5, std::string(63, 'a'), "invalid knowledge vector frontier"},
        {1, 5, std::string(65, 'a'), "invalid knowledge vector frontier"},
        {1, 5, std::string(63, 'a') + "g", "invalid knowledge vector frontier"},
        // The count comes before any entry is looked at.
        {65, 0, "x", "knowledge vector too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        KnowledgeVector v;
        // All entries of a row share one frontier but have distinct device ids, so the map really
        // holds as many entries as the row asks for. With repeated ids the 65-device rows would
        // collapse and never reach the limit.
        for (std::size_t i = 0; i < c.devices; ++i) v.devices[device_n(i)] = Frontier{c.sequence, c.hash};
        EXPECT_EQ(message_of([&] { KnowledgeVector::validate(v); }), c.error);
    }
}

TEST(InventoryLimits, EveryTableAtItsCapAndOneMoreAndEveryIdAHash) {
    // The pointer to member lets one loop fill whichever table the row names, so a further id
    // table needs just another row with its cap.
    struct Table {
        std::set<std::string> Inventory::*ids;
        std::size_t cap;
    };
    const Table tables[] = {{&Inventory::packs, 64},        {&Inventory::links, 256},
                            {&Inventory::presets, 8192},    {&Inventory::settings, 4096},
                            {&Inventory::routes, 4096},     {&Inventory::claims, 10000},
                            {&Inventory::peer_claims, 10000}, {&Inventory::proofs, 10000}};
    for (const Table& t : tables) {
        SCOPED_TRACE(t.cap);
        // A new inventory for each row keeps the other tables empty, so a refusal can come only
        // from the table under test.
        Inventory inv;
        // Inserts numbers 0 to cap - 1, which is exactly cap distinct ids. The later insert of
        // number cap is the one too many; for packs that is 64 ids accepted and a 65th refused.
        for (std::size_t i = 0; i < t.cap; ++i) (inv.*t.ids).insert(hex_id(i));
        EXPECT_EQ(validation(inv), "(no error)");
        (inv.*t.ids).insert(hex_id(t.cap));
        EXPECT_EQ(validation(inv), "inventory too large");
    }
    Inventory inv;
    // A hyphenated UUID has 36 characters, so it fails the rule of 64 hex digits that table ids
    // must meet.
    inv.packs = {"67e55044-10b1-426f-9247-bb680e5fe0c8"};
    EXPECT_EQ(validation(inv), "invalid inventory hash");
    inv.packs = {std::string(64, 'A')};
    EXPECT_EQ(validation(inv), "(no error)");
    // An over-full table is refused before any id is examined.
    inv.packs = {"not a hash"};
    // The inclusive bound inserts 10,001 ids, one over the cap for proofs. The malformed pack id
    // is still there, so the inventory breaks two rules and the message shows which is checked
    // first.
    for (std::size_t i = 0; i <= 10000; ++i) inv.proofs.insert(hex_id(i));
    EXPECT_EQ(validation(inv), "inventory too large");
    // The vector's own errors come first.
    inv.events.devices[device_n(1)] = Frontier{0, ""};
    // Three rules are broken at once here: a zero sequence, too many proofs and a malformed pack
    // id. Together with the check before, this fixes the order as vector, then table sizes, then
    // ids.
    EXPECT_EQ(validation(inv), "invalid knowledge vector frontier");
}

TEST(InventoryJson, AnyOrderAndAbsentTablesReadAndAreWrittenInTheFixedOrder) {
    const std::string id = std::string(64, 'b');
    const std::string low = std::string(64, 'a');
    const std::string key = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // The one form that every successful non-empty case must be written back in: hyphenated
    // lower-case key, ids sorted without repeats, and absent tables as empty arrays. The id of "a"
    // digits therefore precedes the one of "b" digits, whatever order the input had.
    const std::string written =
        R"({"events":{"devices":{")" + key + R"(":{"sequence":3,"hash":")" + low + R"("}}},"packs":[")" + low +
        R"(",")" + id + R"("],"links":[],"presets":[],"settings":[],"routes":[],"claims":[],"peer_claims":[],)"
        R"("proofs":[")" + id + R"("]})";
    struct Case {
        std::string text;
        std::string result;
    };
    // In the object form, events and packs are required while the other tables may be left out,
    // and unknown or repeated members are errors. The positional form allows no such gaps: an
    // array of one element is refused because nine are expected.
    const std::vector<Case> cases = {
        {written, written},
        // Members in another order, ids repeated and unsorted, the key in other UUID forms.
        {R"({ "proofs": [")" + id + R"(", ")" + id + R"("], "packs": [")" + id + R"(",")" + low + R"(",")" + id +
             R"("], "events": {"devices": {"{67E55044-10B1-426F-9247-BB680E5FE0C8}": {"hash": ")" + low +
             R"(", "sequence": 3}}}})",
         written},
        {R"({"events":{"devices":{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8":{"sequence":3,"hash":")" + low +
             R"("}}},"packs":[")" + low + R"(",")" + id + R"("],"proofs":[")" + id + R"("]})",
         written},
        {R"({"events":{"devices":{"67e5504410b1426f9247bb680e5fe0c8":{"sequence":3,"hash":")" + low +
             R"("}}},"packs":[")" + low + R"(",")" + id + R"("],"proofs":[")" + id + R"("]})",
         written},
        // The positional form.
        {R"([[{")" + key + R"(":[3,")" + low + R"("]}],[")" + id + R"(",")" + low +
             R"("],[],[],[],[],[],[],[")" + id + R"("]])",
         written},
        {R"({"events":{"devices":{}},"packs":[]})", json::compact(Inventory{})},
        {R"({"events":{"devices":{}}})", "missing field `packs`"},
        {R"({"packs":[]})", "missing field `events`"},
        {R"({"events":{"devices":{}},"packs":[],"extra":[]})", "unknown field `extra`"},
        {R"({"events":{"devices":{}},"packs":[],"packs":[]})", "duplicate field `packs`"},
        {R"({"events":{"devices":{"x":{"sequence":1,"hash":""}}},"packs":[]})", "UUID parsing failed"},
        {R"({"events":{"devices":[]},"packs":[]})", "invalid type: sequence, expected a map"},
        {R"({"events":{"devices":{}},"packs":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"events":{"devices":{")" + key + R"(":{"sequence":-1,"hash":""}}},"packs":[]})",
         "invalid value: integer `-1`, expected u64"},
        {R"([{"devices":{}}])", "invalid length 1, expected struct Inventory with 9 elements"},
        {R"({"events":[],"packs":[]})", "invalid length 0, expected struct KnowledgeVector with 1 element"},
        {R"("x")", "invalid type: string \"x\", expected struct Inventory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 100));
        std::string got;
        try {
            // Reading and writing back in one step puts either the rewritten JSON or the error
            // text into the same string, so one result column serves both kinds of case.
            got = json::compact(json::read_text<Inventory>(c.text));
        } catch (const Error& e) {
            got = e.full_message();
        }
        // Compares just the leading part, as long as the expected text, because a reader's error
        // can continue after it, for instance with the position in the input.
        EXPECT_EQ(got.substr(0, c.result.size()), c.result);
    }
}

TEST(PeerAddress, OneRuleForEveryAddress) {
    const kelvorn::test::InEnglish in_english;
    struct Case {
        std::string address;
        bool ok;
    };
    // Each of these letters takes two bytes in UTF-8, so 512 of them make 1024 bytes. The string
    // passes as it is and fails with one more "a", at 1025 bytes but only 513 letters: the limit
    // counts bytes.
    std::string two_byte;
    for (int i = 0; i < 512; ++i) two_byte += "ą";
    // Besides tab, newline, NUL and 0x7f, the control characters U+0080 to U+009F are refused,
    // here by both ends of the range and one inside it; U+00A0, right after it, is accepted. The
    // NUL case passes its length of 3, since the literal would otherwise end at the NUL.
    const Case cases[] = {
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
        {"", false},
        {" ", true},
        {two_byte, true},
        {two_byte + "a", false},
        {"192.168.1.5:7355", true},
        {"Zażółć gęślą:1", true},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"a\xc2\x80", false},
        {"a\xc2\x85", false},
        {"a\xc2\x9f", false},
        {"a\xc2\xa0", true},
        // Not UTF-8 at all.
        {"a\x85", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { validate_peer_address(c.address); }),
                  c.ok ? "(no error)" : "peer address must be printable and at most 1024 characters")
            << c.address.size();
    }
}

TEST(Pending, CountsWhatTheConfirmedVectorLacks) {
    const base::Uuid a = device_n(1), b = device_n(2), c = device_n(3);
    // Gives all entries the same hash, so the counts below depend on the sequences alone.
    auto vec = [](std::initializer_list<std::pair<base::Uuid, std::uint64_t>> entries) {
        KnowledgeVector v;
        for (const auto& [d, s] : entries) v.devices[d] = Frontier{s, std::string(64, '0')};
        return v;
    };
    const KnowledgeVector local = vec({{a, 10}, {b, 4}});
    // Device a lacks 10 - 7 = 3 events, and b, absent from the confirmed vector, counts with all
    // 4, which makes 7. Device c is known only to the confirmed side and adds nothing.
    EXPECT_EQ(pending(local, vec({{a, 7}, {c, 9}})), 7u);
    // A confirmed sequence ahead of the local one, 12 against 10, counts as zero. It neither
    // lowers the total nor wraps around in unsigned arithmetic, so just b's 4 remain.
    EXPECT_EQ(pending(local, vec({{a, 12}})), 4u);
    EXPECT_EQ(pending(vec({}), vec({{a, 12}})), 0u);
    EXPECT_EQ(pending(local, local), 0u);
}

class PeerRecords : public collection_support::WritingProfileTest {
protected:
    // A second device of the collection, granted by this one's authority.
    collection_support::KeyedDevice other() {
        // The grant is signed with this profile's authority secret and written straight into the
        // grants table under the device's id, so the device is known without any sync. It writes
        // no events, and the caller gets its keys back.
        collection_support::KeyedDevice k = collection_support::new_device("field");
        const auto g = collection_support::grant(context_.collection, k.device,
                                                 crypto::Signer::from_secret(identity_->authority_secret->view()));
        store::insert_json(conn(), store::Table::grants, k.device.id.to_string(), g);
        return k;
    }
    // Ordering by id makes dumps comparable as plain strings. Each column is followed by "|" and
    // each row by a newline, which the expected texts below have to reproduce.
    std::string rows(std::string_view table) {
        return collection_support::rows_of(conn(), std::string("SELECT id, json FROM ") + std::string(table) +
                                                       " ORDER BY id");
    }
};

TEST_F(PeerRecords, AStoreStatesItsOwnChainsAndTables) {
    EXPECT_EQ(json::compact(Inventory::of(*store_)), json::compact(Inventory{}));
    const auto peer = other();
    const model::SignedEvent first = store_->create_event(base::Uuid::v4(), model::Change::put(collection_support::contact()), {});
    store_->create_event(base::Uuid::v4(), model::Change::put(collection_support::contact("OK1AB")), {});
    const Inventory inv = Inventory::of(*store_);
    // The device that wrote nothing is absent.
    ASSERT_EQ(inv.events.devices.size(), 1u);
    // Both events come from this device, so its chain ends at sequence 2. The peer was granted
    // before the inventory was taken, which shows that a grant alone adds no entry to the vector.
    EXPECT_EQ(inv.events.devices.at(own_device()).sequence, 2u);
    EXPECT_EQ(inv.events, KnowledgeVector::of(*store_));
    EXPECT_TRUE(inv.packs.empty() && inv.proofs.empty());
    (void)first;
    (void)peer;
}

TEST_F(PeerRecords, RememberingChecksGrantThenAuthorizationThenAddress) {
    const kelvorn::test::InEnglish in_english;
    const auto peer = other();
    const std::string before = rows("peers");
    // No grant: refused before the address is looked at.
    EXPECT_EQ(message_of([&] { remember_peer(*store_, Peer{base::Uuid::v4(), ""}); }),
              "unknown peer UUID; synchronize grants first");
    // This device has a grant, so the call gets past the first check and fails on the address, one
    // byte over the limit.
    EXPECT_EQ(message_of([&] { remember_peer(*store_, Peer{peer.device.id, std::string(1025, 'a')}); }),
              "peer address must be printable and at most 1024 characters");
    // Neither refused call may leave a trace in the table.
    EXPECT_EQ(rows("peers"), before);
    remember_peer(*store_, Peer{peer.device.id, "192.168.1.5:7355"});
    remember_peer(*store_, Peer{peer.device.id, "192.168.1.6:7355"});
    // The second call for the same device replaced the first row, so one row is left and it
    // carries the later address.
    EXPECT_EQ(rows("peers"), peer.device.id.to_string() + R"(|{"device":")" + peer.device.id.to_string() +
                                 R"(","address":"192.168.1.6:7355"}|)" + "\n");
    EXPECT_EQ(peers(*store_), (std::vector<Peer>{{peer.device.id, "192.168.1.6:7355"}}));
    // A revoked device is refused, whatever its address.
    store::testing_support::run_bound(conn(), "INSERT INTO revocations(id, json) VALUES (?, '{}')",
                                      {peer.device.id.to_string()});
    // The empty address is invalid too, so this message proves that revocation is checked before
    // the address. The inserted row has an empty object as its JSON: its id is enough for the
    // device to count as revoked.
    EXPECT_EQ(message_of([&] { remember_peer(*store_, Peer{peer.device.id, ""}); }), "device revoked");
}

TEST_F(PeerRecords, ARecordedSyncHoldsTheWholeSecondAndTheVectorOfThatMoment) {
    const auto peer = other();
    store_->create_event(base::Uuid::v4(), model::Change::put(collection_support::contact()), {});
    // In milliseconds. The 750 left over must be cut off, not rounded: the stored second is
    // 1,740,852,245, where rounding would give 1,740,852,246.
    base::ManualClock wall(1'740'852'245'750);
    record_sync(*store_, peer.device.id, "ab", wall);
    const std::vector<PeerSync> rows_read = peer_syncs(*store_);
    ASSERT_EQ(rows_read.size(), 1u);
    // The caller passes no vector; the confirmed one is taken from the store itself. The event
    // created above keeps it from being empty, so the comparison means something.
    EXPECT_EQ(rows_read[0], (PeerSync{peer.device.id, "ab", 1'740'852'245, KnowledgeVector::of(*store_)}));
    EXPECT_EQ(rows("peer_sync"), peer.device.id.to_string() + "|" + json::compact(rows_read[0]) + "|\n");
    // Written again, the row is replaced.
    wall.advance(2'000);
    record_sync(*store_, peer.device.id, "cd", wall);
    // The clock now stands at 1,740,852,247,750 ms, which is again cut to the whole second.
    EXPECT_EQ(peer_syncs(*store_).at(0).confirmed_at, 1'740'852'247);
    EXPECT_EQ(peer_syncs(*store_).size(), 1u);
}

TEST_F(PeerRecords, OneRowThatDoesNotReadFailsTheWholeTable) {
    const auto peer = other();
    base::ManualClock wall(1'740'852'245'750);
    // Puts a readable row into the table first, so the failures below show that one bad row is not
    // skipped in favour of the good one.
    record_sync(*store_, peer.device.id, "ab", wall);
    // A complete row that serves as raw material: the first case drops its closing brace and
    // appends an unknown member before closing it again.
    const std::string good = R"({"device":")" + base::Uuid::v4().to_string() +
                             R"(","state_hash":"x","confirmed_at":1,"confirmed":{"devices":{}}})";
    const std::string cases[] = {
        good.substr(0, good.size() - 1) + R"(,"extra":1})",
        R"({"device":"67e55044-10b1-426f-9247-bb680e5fe0c8","state_hash":"x","confirmed_at":1})",
        R"({"device":"67e55044-10b1-426f-9247-bb680e5fe0c8","state_hash":"x","confirmed_at":1.5,"confirmed":{"devices":{}}})",
    };
    // Matched to the cases by index, so the two arrays must stay in the same order and of the same
    // length as the loop's bound.
    const std::string want[] = {"unknown field `extra`", "missing field `confirmed`", "invalid type: floating point"};
    for (std::size_t i = 0; i < 3; ++i) {
        // The fixed id makes each round overwrite the bad row of the round before, so the table
        // holds one bad row at a time. It is no UUID and cannot collide with the good row.
        store::testing_support::run_bound(conn(), "INSERT OR REPLACE INTO peer_sync(id, json) VALUES ('zz', ?)",
                                          {cases[i]});
        EXPECT_EQ(message_of([&] { peer_syncs(*store_); }).substr(0, want[i].size()), want[i]);
    }
    // The positional form lists the values in the order the members are written: device, state
    // hash, time, vector. It reads to the same record and is written back as an object.
    EXPECT_EQ(json::compact(json::read_text<PeerSync>("[\"" + peer.device.id.to_string() +
                                                      R"(","x",1,{"devices":{}}])")),
              R"({"device":")" + peer.device.id.to_string() +
                  R"(","state_hash":"x","confirmed_at":1,"confirmed":{"devices":{}}})");
    // The first 61 characters end inside the word "line", so the check covers the start of the
    // position suffix but not its numbers.
    EXPECT_EQ(message_of([&] { json::read_text<Peer>(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])"); })
                  .substr(0, 61),
              "invalid length 1, expected struct Peer with 2 elements at lin");
}

}  // namespace
}  // namespace kelvorn::network

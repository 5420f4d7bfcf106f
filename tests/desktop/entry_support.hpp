/*
 * Commands run through one facade, built on first use and kept in desk_, while the probes open the
 * store anew on each call and so read what has been committed. run() turns a thrown Error into an
 * Outcome, which lets a test compare refusals as plain values. A test that needs data calls
 * make_logbook() first, and Peer can be built only on such a logbook. From then on Peer adds
 * signed events directly to the store, bypassing the facade.
 */
#pragma once
// A joined logbook on a real database with the entry family's handlers, and
// the probes its suites share: the answer or the refusal of a command, counts
// of events and views, and the entry's two meta keys.
#include <fmt/core.h>

#include <atomic>
#include <string>

#include "../support/collection.hpp"
#include "../support/events.hpp"
#include "desktop/desktop.hpp"
#include "desktop/entry/entry.hpp"
#include "eventlog/apply.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {

// After a refusal answer keeps its default value, and after a success message is empty.
struct Outcome {
    bool ok = false;
    json::Value answer;
    std::string message;
    bool completed = false;  // the refusal is settled for good
};

// A second granted device of a logbook, whose events arrive as a sync would
// bring them.
class Peer {
public:
    // The grant is signed with this logbook's own authority secret, so the store's identity must
    // hold one; it is dereferenced without a check.
    explicit Peer(store::Store& s) : keyed_(collection_support::new_device("second radio")), context_(s.context()) {
        const store::Identity identity = s.identity();
        store::insert_json(s.connection(), store::Table::grants, keyed_.device.id.to_string(),
                           collection_support::grant(context_.collection, keyed_.device,
                                                     crypto::Signer::from_secret(identity.authority_secret->view())));
    }
    const base::Uuid& device() const noexcept { return keyed_.device.id; }

    // The peer's correction of `id` after `parent`, stamped `timestamp`; its digest.
    std::string put(store::Store& s, const base::Uuid& id, const std::string& parent, const std::string& timestamp,
                    model::Qso q) {
        // Two chains meet here. previous_ links the device's own events, empty for the first,
        // which gets sequence 1; parent links the versions of the contact and may be any older
        // event.
        projection::Incoming e = collection_support::signed_incoming(
            *keyed_.signer,
            collection_support::event_body({context_.collection, keyed_.device.id, ++sequence_, previous_, timestamp},
                                           id, model::EventType::qso_updated, model::Change::put(std::move(q)),
                                           {parent}));
        // Kept before e is moved into the batch.
        previous_ = e.digest;
        // Without the commit the transaction would roll back when it goes out of scope.
        sqlite::Transaction tx(s.connection(), sqlite::Begin::immediate);
        std::vector<projection::Incoming> batch;
        batch.push_back(std::move(e));
        projection::apply_prepared(s.connection(), context_, std::move(batch), false, false, store::quiet);
        tx.commit();
        return *previous_;
    }

private:
    collection_support::KeyedDevice keyed_;
    model::Context context_;
    std::uint64_t sequence_ = 0;
    std::optional<std::string> previous_;
};

class EntryTest : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        fill_entry(*handlers_);
        fill_log_view(*handlers_);
    }

    // A joined logbook whose station is SP1ABC on 20 m SSB, with a contest when given.
    void make_logbook(std::string contest = "", std::uint32_t serial = 0, bool listener = false) {
        store::Store s = init();
        if (listener) s.write_setting("listener", "yes");
        operating::Operating o;
        o.station_callsign = "SP1ABC";
        o.operator_ = "SP1ABC";
        o.band = "20m";
        o.mode = "SSB";
        o.frequency_hz = 14'200'000;
        o.contest_id = std::move(contest);
        o.serial = serial;
        s.set_operating(o);
    }

    // Built late, so a derived SetUp can still add handlers first. Resetting desk_ makes the next
    // call build a new facade.
    std::shared_ptr<Desktop> desk() {
        if (!desk_) desk_ = facade();
        return desk_;
    }

    // Catches only Error; any other exception reaches the test framework. An empty short message
    // is replaced by the full one.
    Outcome run(std::string_view text) {
        Outcome out;
        try {
            out.answer = desk()->execute(request(text));
            out.ok = true;
        } catch (const Error& e) {
            out.message = e.message();
            if (out.message.empty()) out.message = e.full_message();
            out.completed = e.has_marker(ENTRY_REJECTED);
        }
        return out;
    }

    // An empty expected leaves the expected_operating member out altogether instead of sending an
    // empty value.
    static std::string entry_request(std::string_view id, std::string_view entry = R"({"call": "DL2XYZ"})",
                                     std::string_view expected = "") {
        std::string text = fmt::format(R"({{"command": "log_entry", "id": "{}", "entry": {})", id, entry);
        if (!expected.empty()) text += fmt::format(R"(, "expected_operating": {})", expected);
        return text + "}";
    }

    store::Store open() { return store::Store::open_with_secure_store(folder(), secure_); }
    std::int64_t events() {
        store::Store s = open();
        return collection_support::count(s.connection(), "SELECT COUNT(*) FROM events");
    }
    std::int64_t views() {
        store::Store s = open();
        return collection_support::count(s.connection(), "SELECT COUNT(*) FROM views");
    }
    operating::Operating stored_operating() { return open().operating(); }
    std::optional<std::string> meta_text(std::string key) {
        store::Store s = open();
        return store::get_json<std::string>(s.connection(), store::Table::meta, key);
    }
    std::string operating_json() { return json::compact(stored_operating()); }

    std::shared_ptr<Desktop> desk_;
};

}  // namespace kelvorn::desktop::test

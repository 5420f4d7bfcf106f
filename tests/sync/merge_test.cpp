// The page merge: what each family must be to be stored, the page as one
// transaction, events carried over to the next page, and two devices that end
// up with the same state after exchanging their bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../relay_route/addresses.hpp"
#include "support.hpp"

namespace kelvorn::sync::testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Merge : public SyncTest {};

TEST_F(Merge, BundleOfBMergedIntoAGivesTheSameState) {
    write_on_b(b_history());
    const store::Bundle from_b = b_->bundle();
    ASSERT_EQ(from_b.events.size(), 5u);
    ASSERT_EQ(from_b.grants.size(), 2u);

    a_->merge(from_b);
    EXPECT_EQ(views_of(a_->connection()), views_of(b_->connection()));
    EXPECT_EQ(a_->state_hash(), b_->state_hash());
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM views"), 3);

    // A second merge finds everything present and changes nothing.
    const std::string before = dump(a_->connection());
    a_->merge(from_b);
    EXPECT_EQ(dump(a_->connection()), before);
    // So does merging A's own export back into it.
    a_->merge(a_->bundle());
    EXPECT_EQ(dump(a_->connection()), before);
}

// A purge erases content on the receiving side too, through the same page merge.
TEST_F(Merge, PurgeTravelsAndErasesOnTheReceiver) {
    std::vector<model::SignedEvent> history = b_history();
    const std::vector<model::SignedEvent> trashed = {history[0], history[3], history[4]};
    history.push_back(event(b_member_, 6, &history[4], history[0].body.entity_id,
                            model::Change::purge(model::erase_events(trashed)),
                            {model::event_digest(history[4])}));
    write_on_b(history);
    ASSERT_EQ(count(b_->connection(), "SELECT count(*) FROM views"), 2);

    a_->merge(b_->bundle());
    // The checkpoint after the commit left no erased content in the write-ahead log.
    std::error_code ec;
    EXPECT_EQ(fs::file_size(root_ / "a" / "kelvorn.sqlite3-wal", ec), 0u);
    EXPECT_EQ(views_of(a_->connection()), views_of(b_->connection()));
    EXPECT_EQ(a_->state_hash(), b_->state_hash());
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"),
              count(b_->connection(), "SELECT count(*) FROM events"));
    for (const auto& e : trashed) {
        sqlite::Statement st = a_->connection().prepare("SELECT count(*) FROM events WHERE id=?");
        st.bind_text(1, model::event_digest(e));
        st.step();
        EXPECT_EQ(st.column_int64(0), 0);
    }
}

TEST_F(Merge, EventBeforeItsPredecessorWaitsForTheNextPage) {
    std::vector<model::SignedEvent> history = b_history();
    store::Bundle grants;
    grants.grants.push_back(b_member_.grant);

    store::Bundle first = grants;
    first.events.push_back(history[1]);
    const std::vector<model::SignedEvent> pending = a_->merge_page(first, store::quiet);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], history[1]);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), 0);

    // The receiver puts what waited in front of the next page.
    store::Bundle second;
    second.events = pending;
    second.events.push_back(history[0]);
    EXPECT_TRUE(a_->merge_page(second, store::quiet).empty());
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), 2);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM views"), 2);

    // In one page the order of the page does not matter.
    store::Bundle rest;
    rest.events = {history[4], history[3], history[2]};
    EXPECT_TRUE(a_->merge_page(rest, store::quiet).empty());
    write_on_b(history);
    EXPECT_EQ(views_of(a_->connection()), views_of(b_->connection()));
}

TEST_F(Merge, MissingPredecessorFailsAWholeBundleAfterItsCommit) {
    std::vector<model::SignedEvent> history = b_history();
    store::Bundle b;
    b.grants.push_back(b_member_.grant);
    b.events = {history[0], history[2]};
    EXPECT_EQ(message_of([&] { a_->merge(b); }), "missing previous event; retry complete sync");
    // What could be merged stays: a retry with the complete log adds the rest.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), 1);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM grants"), 2);
    b.events = history;
    a_->merge(b);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), 5);
}

TEST_F(Merge, CollisionRollsTheWholePageBack) {
    const Member c = member("charlie");
    model::Device renamed = b_member_.device;
    renamed.name = "other";
    store::Bundle page;
    page.grants = {c.grant, grant_of(renamed)};
    page.events.push_back(event(c, 1, nullptr, base::Uuid::v4(), model::Change::put(contact())));
    const std::string before = dump(a_->connection());
    a_->merge(store::Bundle{.grants = {b_member_.grant}});
    const std::string with_b = dump(a_->connection());
    ASSERT_NE(with_b, before);
    EXPECT_EQ(message_of([&] { a_->merge_page(page, store::quiet); }), "immutable object collision in grants");
    EXPECT_EQ(dump(a_->connection()), with_b);
    EXPECT_FALSE(a_->connection().in_transaction());
}

TEST_F(Merge, EmptyPageCommitsNothing) {
    const std::string before = dump(a_->connection());
    EXPECT_TRUE(a_->merge_page(store::Bundle{}, store::quiet).empty());
    EXPECT_EQ(dump(a_->connection()), before);
}

TEST_F(Merge, NoContextFailsBeforeAnyTransaction) {
    store::Store lone = store::Store::init_with_secure_store(root_ / "lone", "lone", false, secure_);
    EXPECT_THAT(message_of([&] { lone.merge_page(store::Bundle{}, store::quiet); }),
                StartsWith("device has not joined a collection"));
    EXPECT_THAT(message_of([&] { lone.state_hash(); }), StartsWith("device has not joined a collection"));
    EXPECT_FALSE(lone.connection().in_transaction());
}

// The limits look at lengths alone: default elements are enough to reach them.
TEST_F(Merge, PageLimitsAreTheTableCaps) {
    struct Case {
        const char* list;
        std::function<void(store::Bundle&, std::size_t)> fill;
        std::size_t cap;
    };
    const std::vector<Case> cases = {
        {"grants", [](store::Bundle& b, std::size_t n) { b.grants.resize(n); }, 64},
        {"revocations", [](store::Bundle& b, std::size_t n) { b.revocations.resize(n); }, 64},
        {"packs", [](store::Bundle& b, std::size_t n) { b.packs.resize(n); }, 64},
        {"links", [](store::Bundle& b, std::size_t n) { b.links.resize(n); }, 256},
        {"presets", [](store::Bundle& b, std::size_t n) { b.presets.resize(n); }, 8192},
        {"settings", [](store::Bundle& b, std::size_t n) { b.settings.resize(n); }, 4096},
        {"routes", [](store::Bundle& b, std::size_t n) { b.routes.resize(n); }, 4096},
        {"claims", [](store::Bundle& b, std::size_t n) { b.claims.resize(n); }, 10000},
        {"peer_claims", [](store::Bundle& b, std::size_t n) { b.peer_claims.resize(n); }, 10000},
        {"proofs", [](store::Bundle& b, std::size_t n) { b.proofs.resize(n); }, 10000},
    };
    store::Bundle full;
    for (const Case& c : cases) c.fill(full, c.cap);
    EXPECT_FALSE(store::page_too_large(full));
    const std::string before = dump(a_->connection());
    for (const Case& c : cases) {
        store::Bundle over;
        c.fill(over, c.cap + 1);
        EXPECT_TRUE(store::page_too_large(over)) << c.list;
        EXPECT_EQ(message_of([&] { a_->merge_page(over, store::quiet); }), "bundle too large") << c.list;
    }
    EXPECT_EQ(dump(a_->connection()), before);
}

TEST_F(Merge, GrantsAndRevocationsAreTheAuthoritys) {
    const Member c = member();
    const crypto::Signer stranger = crypto::Signer::from_secret(crypto::random_key().view());
    model::Grant foreign{base::Uuid::v4(), c.device};
    model::Revocation revocation{context_.collection, c.device.id, 0, std::nullopt};
    model::Revocation elsewhere{base::Uuid::v4(), c.device.id, 0, std::nullopt};
    struct Case {
        const char* name;
        store::Bundle page;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"grant of another collection",
         {.grants = {crypto::Signed<model::Grant>::create(foreign, authority_, crypto::tag::grant)}},
         "wrong collection"},
        {"grant not by the authority",
         {.grants = {crypto::Signed<model::Grant>::create(model::Grant{context_.collection, c.device}, stranger,
                                                          crypto::tag::grant)}},
         "unexpected signing key"},
        {"revocation not by the authority",
         {.revocations = {crypto::Signed<model::Revocation>::create(revocation, stranger, crypto::tag::revocation)}},
         "unexpected signing key"},
        {"revocation of another collection",
         {.revocations = {crypto::Signed<model::Revocation>::create(elsewhere, authority_, crypto::tag::revocation)}},
         "wrong revocation collection"},
    };
    const std::string before = dump(a_->connection());
    for (const Case& c : cases) {
        EXPECT_THAT(message_of([&] { a_->merge_page(c.page, store::quiet); }), StartsWith(c.message)) << c.name;
        EXPECT_EQ(dump(a_->connection()), before) << c.name;
    }
}

// A page of nothing but a new revocation still reaches the projection, which
// rebuilds: the revoked device's event past the revocation's end stops counting.
TEST_F(Merge, NewRevocationIsStoredOnceAndRebuilds) {
    const Member c = member();
    store::Bundle page;
    page.grants.push_back(c.grant);
    page.events.push_back(event(c, 1, nullptr, base::Uuid::v4(), model::Change::put(contact())));
    a_->merge(page);
    ASSERT_EQ(count(a_->connection(), "SELECT count(*) FROM views"), 1);
    const std::string hash = a_->state_hash();

    store::Bundle revoking;
    revoking.revocations.push_back(crypto::Signed<model::Revocation>::create(
        model::Revocation{context_.collection, c.device.id, 0, std::nullopt}, authority_, crypto::tag::revocation));
    a_->merge(revoking);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM revocations"), 1);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM views"), 0);
    EXPECT_NE(a_->state_hash(), hash);
    const std::string after = dump(a_->connection());
    a_->merge(revoking);
    EXPECT_EQ(dump(a_->connection()), after);
}

// Presets, settings and routes are signed by the device that wrote them, by the
// key in its stored grant, compared as text.
TEST_F(Merge, SettingsMustBeSignedByTheirDevice) {
    const Member c = member();
    auto setting = [&](const Member& by, base::Uuid collection, std::string key = "logbook_name") {
        return crypto::Signed<model::SettingRecord>::create(
            model::SettingRecord{collection, std::move(key), by.device.id, "2026-12-15T06:00:00.000Z", "home"},
            *by.signer, crypto::tag::setting);
    };
    auto upper = setting(c, context_.collection);
    for (char& ch : upper.signer) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto by_other = setting(c, context_.collection);
    by_other.body.device = b_member_.device.id;
    struct Case {
        const char* name;
        store::Bundle page;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown device", {.settings = {setting(c, context_.collection)}},
         "setting from a device this collection does not know"},
        {"other collection", {.grants = {c.grant}, .settings = {setting(c, base::Uuid::v4())}},
         "setting belongs to another collection"},
        {"upper-case signer", {.grants = {c.grant}, .settings = {upper}},
         "setting not signed by the device that claims to have written it"},
        {"claims another device", {.grants = {c.grant, b_member_.grant}, .settings = {by_other}},
         "setting not signed by the device that claims to have written it"},
        {"invalid key", {.grants = {c.grant}, .settings = {setting(c, context_.collection, "a b")}},
         "invalid logbook setting"},
    };
    const std::string before = dump(a_->connection());
    for (const Case& k : cases) {
        EXPECT_THAT(message_of([&] { a_->merge_page(k.page, store::quiet); }), StartsWith(k.message)) << k.name;
        EXPECT_EQ(dump(a_->connection()), before) << k.name;
    }
    // With its grant in the same page the setting is taken.
    a_->merge(store::Bundle{.grants = {c.grant}, .settings = {setting(c, context_.collection)}});
    EXPECT_EQ(a_->setting("logbook_name"), "home");
}

TEST_F(Merge, PresetsMustBeSignedByTheirDevice) {
    const Member c = member();
    operating::PresetRecord p;
    p.collection = context_.collection;
    p.id = base::Uuid::v4();
    p.device = c.device.id;
    p.updated_at = "2026-12-15T06:00:00.000Z";
    p.name = "portable";
    auto signed_preset = [&](const operating::PresetRecord& r) {
        return crypto::Signed<operating::PresetRecord>::create(r, *c.signer, crypto::tag::preset);
    };
    operating::PresetRecord elsewhere = p;
    elsewhere.collection = base::Uuid::v4();
    operating::PresetRecord unnamed = p;
    unnamed.name = "  ";
    EXPECT_EQ(message_of([&] { a_->merge_page({.presets = {signed_preset(p)}}, store::quiet); }),
              "preset from a device this collection does not know");
    EXPECT_EQ(message_of([&] { a_->merge_page({.grants = {c.grant}, .presets = {signed_preset(elsewhere)}},
                                              store::quiet); }),
              "preset belongs to another collection");
    EXPECT_EQ(message_of([&] { a_->merge_page({.grants = {c.grant}, .presets = {signed_preset(unnamed)}},
                                              store::quiet); }),
              "invalid preset name");
    // A signature under another tag is not the preset's.
    auto wrong_tag = crypto::Signed<operating::PresetRecord>::create(p, *c.signer, crypto::tag::setting);
    EXPECT_NE(message_of([&] { a_->merge_page({.grants = {c.grant}, .presets = {wrong_tag}}, store::quiet); }),
              "(no error)");
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM presets"), 0);
    a_->merge({.grants = {c.grant}, .presets = {signed_preset(p)}});
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM presets"), 1);
}

TEST_F(Merge, RoutesMustDescribeTheirSigner) {
    namespace rr = relay_route::testing;
    const Member c = member();
    const std::string address = rr::relayed(rr::endpoint_json(rr::relay_entry("https://relay.example/")));
    auto route = [&](const Member& by, std::string updated_at, std::string addr, base::Uuid collection) {
        return crypto::Signed<model::RouteRecord>::create(
            model::RouteRecord{collection, by.device.id, std::move(updated_at), std::move(addr)}, *by.signer,
            crypto::tag::route);
    };
    auto ok = [&](std::string updated_at) { return route(c, std::move(updated_at), address, context_.collection); };
    auto by_other = ok("2026-12-15T06:00:00.000Z");
    by_other.body.device = b_member_.device.id;
    struct Case {
        const char* name;
        store::Bundle page;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no offset", {.grants = {c.grant}, .routes = {ok("2026-12-15T06:00:00")}}, "invalid route timestamp"},
        // Ordering versions by their text holds only for one form.
        {"numeric offset", {.grants = {c.grant}, .routes = {ok("2026-12-15T08:00:00.000+02:00")}},
         "invalid route timestamp"},
        {"no milliseconds", {.grants = {c.grant}, .routes = {ok("2026-12-15T06:00:00Z")}}, "invalid route timestamp"},
        {"no relay", {.grants = {c.grant}, .routes = {route(c, "2026-12-15T06:00:00.000Z", "x", context_.collection)}},
         ""},
        {"other collection",
         {.grants = {c.grant}, .routes = {route(c, "2026-12-15T06:00:00.000Z", address, base::Uuid::v4())}},
         "route belongs to another collection"},
        {"unknown device", {.routes = {ok("2026-12-15T06:00:00.000Z")}},
         "route from a device this collection does not know"},
        {"another device", {.grants = {c.grant, b_member_.grant}, .routes = {by_other}},
         "route not signed by the device it describes"},
    };
    const std::string before = dump(a_->connection());
    for (const Case& k : cases) {
        const std::string m = message_of([&] { a_->merge_page(k.page, store::quiet); });
        EXPECT_NE(m, "(no error)") << k.name;
        EXPECT_THAT(m, StartsWith(k.message)) << k.name;
        EXPECT_EQ(dump(a_->connection()), before) << k.name;
    }
    a_->merge({.grants = {c.grant}, .routes = {ok("2026-12-15T06:00:00.000Z")}});
    EXPECT_EQ(a_->routes().at(c.device.id), address);
}

// Records whose checks belong to subsystems not in this program yet are refused,
// never stored unjudged.
TEST_F(Merge, UnjudgedFamiliesAreRefused) {
    struct Case {
        const char* name;
        store::Bundle page;
    };
    const std::vector<Case> cases = {
        {"links", {.links = {crypto::Signed<claim::PeerLinkRecord>{claim::PeerLinkRecord::from_text("{}"), "", ""}}}},
        {"claims", {.claims = {claim::LocalClaim::from_text("{}")}}},
        {"peer_claims", {.peer_claims = {claim::ClaimEnvelope::from_text("{}")}}},
        {"proofs", {.proofs = {crypto::Signed<claim::PeerMatchProof>{claim::PeerMatchProof::from_text("{}"), "", ""}}}},
    };
    const std::string before = dump(a_->connection());
    for (const Case& c : cases) {
        EXPECT_THAT(message_of([&] { a_->merge_page(c.page, store::quiet); }), HasSubstr("cannot be checked"))
            << c.name;
        EXPECT_EQ(dump(a_->connection()), before) << c.name;
    }
}

TEST_F(Merge, RefusedEventRollsBackTheRecordsBeforeIt) {
    const Member c = member();
    model::SignedEvent forged = event(c, 1, nullptr, base::Uuid::v4(), model::Change::put(contact()));
    forged.body.sequence = 2;  // no longer what was signed
    const std::string before = dump(a_->connection());
    EXPECT_NE(message_of([&] { a_->merge_page({.grants = {c.grant}, .events = {forged}}, store::quiet); }),
              "(no error)");
    EXPECT_EQ(dump(a_->connection()), before);
}

}  // namespace
}  // namespace kelvorn::sync::testing_support

/*
 * Checks which events check_event refuses and which it lets pass, by comparing the exact text of
 * the error it throws. For a table row a fresh well-formed event is built, bent by the row's
 * function, signed, and then checked against one context and a map with one granted device.
 * Because signing comes after the bending, a refusal points to the rule under test and not to a
 * stale signature. The last test does the opposite and alters the body after signing. One signer
 * is the device's own; the other signs the grant, gives the context its key and doubles as the
 * wrong signer for events.
 */
#include "store/admission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/event.hpp"
#include "support.hpp"

namespace kelvorn::store {
namespace {

using model::Change;
using model::ErasedEvent;
using model::Event;
using model::EventType;
using testing_support::message_of;

// Fixed ids with distinct digits, so a mix-up between them shows in a failure. STRANGER has no
// entry in granted(), which makes it the unknown device; it also serves as the wrong collection.
const base::Uuid COLLECTION = base::Uuid::parse("11111111-1111-4111-8111-111111111111");
const base::Uuid DEVICE = base::Uuid::parse("22222222-2222-4222-8222-222222222222");
const base::Uuid STRANGER = base::Uuid::parse("33333333-3333-4333-8333-333333333333");
const base::Uuid ENTITY = base::Uuid::parse("44444444-4444-4444-8444-444444444444");
const base::Uuid OTHER_ENTITY = base::Uuid::parse("55555555-5555-4555-8555-555555555555");

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and no static of another translation unit needs to be ready earlier.
const crypto::Signer& device_signer() {
    static const crypto::Signer s =
        crypto::Signer::from_secret("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    return s;
}
// A Case stores the address of this signer, which is sound only because the object is static and
// not a temporary.
const crypto::Signer& other_signer() {
    static const crypto::Signer s =
        crypto::Signer::from_secret("4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108");
    return s;
}

// The key here belongs to the same signer that signs the grant in granted(), so the two have to
// change together.
model::Context context() { return model::Context{COLLECTION, other_signer().public_key()}; }

// Maps DEVICE to a grant naming the public key of device_signer(). That binding is why an event of
// DEVICE signed by other_signer() is refused with "unexpected signing key", and why STRANGER is
// not authorized at all.
GrantedDevices granted() {
    model::Grant g{COLLECTION, model::Device{DEVICE, "radio", device_signer().public_key(), std::string(64, 'a')}};
    GrantedDevices out;
    out.emplace(DEVICE, other_signer().sign(std::move(g), crypto::tag::grant).envelope);
    return out;
}

// A contact that passes validation, so rows that use it reach the rules on type and parents that
// come after the content check.
model::Qso qso() {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = "DL2XYZ";
    q.operator_ = "SP1ABC";
    q.start_utc = "2024-05-01T12:00:00Z";
    q.band = "20m";
    q.mode = "FT8";
    return q;
}

// What Qso::validate says of the empty contact: its first broken rule.
constexpr const char* BAD_CALL = "callsigns must be uppercase ASCII, digits or / (1..32 characters)";

// Repeats one character to the 64 digits of a digest. 'A' and 'f' give digests the purge rule
// accepts, since both cases of hex pass.
std::string hex_digest(char c) { return std::string(64, c); }

// The digest is upper case on purpose: the plain "one entry" row then covers that form, and
// "lowercase digest" covers the other. The event id is new on each call, while the device and
// sequence 1 are within the limits.
ErasedEvent erased(const base::Uuid& entity) {
    return ErasedEvent{hex_digest('A'), base::Uuid::v4(), DEVICE, 1, entity, std::nullopt, {}, model::ErasedKind::put};
}

// A well-formed creation; each case bends one thing of it.
Event creation() {
    Event e;
    e.format = std::string(model::EVENT_FORMAT);
    e.event_id = base::Uuid::parse("66666666-6666-4666-8666-666666666666");
    e.collection_id = COLLECTION;
    e.device_id = DEVICE;
    // The lowest sequence allowed; the row with 0 is refused.
    e.sequence = 1;
    e.timestamp = "2025-03-01T18:04:05Z";
    e.entity_id = ENTITY;
    e.event_type = EventType::qso_created;
    // A creation carries a full contact and no parents. Adding even one parent makes the type rule
    // refuse it.
    e.payload = Change::put(qso());
    return e;
}

// Sets type, payload and parents in one step because the type rule judges them together: an update
// takes one parent, and a conflict resolution is refused with one but passes with two.
void typed(Event& e, EventType type, Change change, std::vector<std::string> parents) {
    e.event_type = type;
    e.payload = std::move(change);
    e.parents = std::move(parents);
}

// One row of a table. The signer is a pointer so that null can stand for the default, and it has
// to outlive the row.
struct Case {
    const char* name;
    std::function<void(Event&)> bend;
    const char* message;  // "" when the event passes
    bool verify = true;
    const crypto::Signer* signer = nullptr;  // the device's own by default
};

// Starts from a new creation each time, so no row sees the changes of another. The bending must
// come before sign_event, or every verified row would fail on its signature.
std::string check(const Case& c) {
    Event e = creation();
    c.bend(e);
    const crypto::Signer& s = c.signer ? *c.signer : device_signer();
    model::SignedEvent signed_event = model::sign_event(s, std::move(e)).envelope;
    const std::string m = message_of([&] { check_event(signed_event, granted(), context(), c.verify); });
    // message_of reports a call that did not throw as "(no error)"; it becomes the empty text that
    // the tables use for a pass.
    return m == "(no error)" ? "" : m;
}

// Limits are tested on both sides: 2,000,000 passes and 2,000,001 does not. The row with 64
// parents gets past the limit and then fails on its type, which also shows that the type is judged
// before the order of parents, since its 64 equal names would break that rule too. With verify
// off, a wrong signer passes but an unknown device is still refused.
TEST(CheckEvent, EachRuleRefusesWithItsMessageAndPassesItsEdge) {
    // a sorts before b, so {a, b} is in order and {b, a} is not. Parents compare as unsigned
    // bytes: in "z" and "\xc3\xa9" the first bytes are 122 and 195, which is ascending, whereas a
    // signed char would turn 195 into -61 and reverse them.
    const std::string a = hex_digest('a');
    const std::string b = hex_digest('b');
    const std::vector<Case> cases = {
        {"well formed", [](Event&) {}, ""},
        {"other format", [](Event& e) { e.format = "kelvorn.event/2"; }, "invalid event envelope"},
        {"other collection", [](Event& e) { e.collection_id = STRANGER; }, "invalid event envelope"},
        {"nil event id", [](Event& e) { e.event_id = base::Uuid(); }, "invalid event envelope"},
        {"nil entity", [](Event& e) { e.entity_id = base::Uuid(); }, "invalid event envelope"},
        {"envelope before timestamp",
         [](Event& e) {
             // Breaks both the format and the timestamp. The envelope message is expected, which
             // pins the order of the two checks.
             e.format = "x";
             e.timestamp = "soon";
         },
         "invalid event envelope"},
        {"unreadable timestamp", [](Event& e) { e.timestamp = "2025-03-01"; },
         "invalid event timestamp: premature end of input"},
        {"offset zero not Z", [](Event& e) { e.timestamp = "2025-03-01T18:04:05+00:00"; },
         "event timestamp must be UTC and end in Z"},
        {"lowercase z", [](Event& e) { e.timestamp = "2025-03-01T18:04:05z"; },
         "event timestamp must be UTC and end in Z"},
        {"other offset", [](Event& e) { e.timestamp = "2025-03-01T18:04:05+01:00"; },
         "event timestamp must be UTC and end in Z"},
        {"fractions with Z", [](Event& e) { e.timestamp = "2025-03-01T18:04:05.250Z"; }, ""},
        {"sequence 0", [](Event& e) { e.sequence = 0; }, "invalid event limits"},
        {"sequence past the log", [](Event& e) { e.sequence = 2'000'001; }, "invalid event limits"},
        {"last sequence", [](Event& e) { e.sequence = 2'000'000; }, ""},
        {"65 parents", [](Event& e) { e.parents.assign(65, "p"); }, "invalid event limits"},
        {"64 parents pass the limit", [](Event& e) { e.parents.assign(64, "p"); },
         "event type does not match payload"},
        {"limits before author",
         [](Event& e) {
             // Both the sequence and the author are wrong here, and the limits have to answer
             // first.
             e.sequence = 0;
             e.device_id = STRANGER;
         },
         "invalid event limits"},
        {"unknown device, unverified", [](Event& e) { e.device_id = STRANGER; }, "event author not authorized",
         false},
        {"signed by another key", [](Event&) {}, "unexpected signing key", true, &other_signer()},
        {"bad signature unverified", [](Event&) {}, "", false, &other_signer()},
        {"invalid contact", [](Event& e) { e.payload = Change::put(model::Qso{}); }, BAD_CALL},
        {"invalid restored contact",
         [&](Event& e) { typed(e, EventType::qso_restored, Change::restore(model::Qso{}), {a}); },
         BAD_CALL},
        {"content before type",
         [](Event& e) { typed(e, EventType::qso_confirmed, Change::put(model::Qso{}), {}); },
         BAD_CALL},
        {"update", [&](Event& e) { typed(e, EventType::qso_updated, Change::put(qso()), {a}); }, ""},
        {"update with two parents",
         [&](Event& e) { typed(e, EventType::qso_updated, Change::put(qso()), {a, b}); },
         "event type does not match payload"},
        {"creation with a parent", [&](Event& e) { e.parents = {a}; }, "event type does not match payload"},
        {"delete", [&](Event& e) { typed(e, EventType::qso_deleted, Change::deletion(), {a}); }, ""},
        {"delete typed update", [&](Event& e) { typed(e, EventType::qso_updated, Change::deletion(), {a}); },
         "event type does not match payload"},
        {"restore", [&](Event& e) { typed(e, EventType::qso_restored, Change::restore(qso()), {a}); }, ""},
        {"resolution by delete",
         [&](Event& e) { typed(e, EventType::conflict_resolved, Change::deletion(), {a, b}); }, ""},
        {"resolution of one head",
         [&](Event& e) { typed(e, EventType::conflict_resolved, Change::put(qso()), {a}); },
         "event type does not match payload"},
        {"confirmation with a parent",
         [&](Event& e) {
             // The confirmation is filled in so that its content passes, since content is judged
             // before type. What is left to refuse is the parent.
             model::Confirmation c;
             c.channel = "lotw_rcvd";
             c.fields = {{"LOTW_QSL_RCVD", "Y"}};
             typed(e, EventType::qso_confirmed, Change::confirm(c), {a});
         },
         "event type does not match payload"},
        {"parents descending",
         [&](Event& e) { typed(e, EventType::conflict_resolved, Change::put(qso()), {b, a}); },
         "parents must be sorted and unique"},
        {"parent twice",
         [&](Event& e) { typed(e, EventType::conflict_resolved, Change::put(qso()), {a, a}); },
         "parents must be sorted and unique"},
        {"prefix first",
         [&](Event& e) { typed(e, EventType::conflict_resolved, Change::put(qso()), {a, a + "0"}); }, ""},
        {"byte order, not signed chars",
         [&](Event& e) { typed(e, EventType::conflict_resolved, Change::put(qso()), {"z", "\xc3\xa9"}); }, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c), c.message) << c.name;
}

TEST(CheckEvent, PurgeRule) {
    // Turns an edit of the erased list into a bend function. The edit is captured by value because
    // the returned lambda outlives this call. The list starts with one valid entry of the event's
    // own entity, and the event gets the one parent it needs, so only the edit can cause a
    // refusal.
    const auto purge = [](std::function<void(std::vector<ErasedEvent>&)> edit) {
        return [edit](Event& e) {
            std::vector<ErasedEvent> list{erased(ENTITY)};
            edit(list);
            typed(e, EventType::qso_purged, Change::purge(std::move(list)), {hex_digest('a')});
        };
    };
    // A list may hold 1 to 1024 entries, and 1024 copies of one entry pass, so repeats are not
    // refused. A list that is fine but has no parent event fails on the type rule instead, with a
    // different message.
    const std::vector<Case> cases = {
        {"one entry", purge([](auto&) {}), ""},
        {"lowercase digest", purge([](auto& l) { l[0].digest = hex_digest('f'); }), ""},
        {"1024 entries", purge([](auto& l) { l.assign(1024, l[0]); }), ""},
        {"no entries", purge([](auto& l) { l.clear(); }), "invalid purge"},
        {"1025 entries", purge([](auto& l) { l.assign(1025, l[0]); }), "invalid purge"},
        {"other contact", purge([](auto& l) { l.push_back(erased(OTHER_ENTITY)); }), "invalid purge"},
        {"nil device", purge([](auto& l) { l[0].device_id = base::Uuid(); }), "invalid purge"},
        {"sequence 0", purge([](auto& l) { l[0].sequence = 0; }), "invalid purge"},
        {"sequence past the log", purge([](auto& l) { l[0].sequence = 2'000'001; }), "invalid purge"},
        {"65 parents", purge([](auto& l) { l[0].parents.assign(65, "p"); }), "invalid purge"},
        {"63 digits", purge([](auto& l) { l[0].digest.pop_back(); }), "invalid purge"},
        {"65 digits", purge([](auto& l) { l[0].digest += "a"; }), "invalid purge"},
        {"not hex", purge([](auto& l) { l[0].digest[10] = 'g'; }), "invalid purge"},
        {"purge without parents",
         [](Event& e) { typed(e, EventType::qso_purged, Change::purge({erased(ENTITY)}), {}); },
         "event type does not match payload"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c), c.message) << c.name;
}

// The key is right but the bytes signed were not these: only the verifying path
// can tell, and the author check still runs without it.
TEST(CheckEvent, AlteredBodyFailsOnlyWhenVerified) {
    // Signed with sequence 1 and then set to 2 in place, so the envelope still names the device's
    // key but its signature covers other bytes.
    model::SignedEvent e = model::sign_event(device_signer(), creation()).envelope;
    e.body.sequence = 2;
    EXPECT_EQ(message_of([&] { check_event(e, granted(), context(), true); }),
              "Ed25519 error: the signature does not verify");
    EXPECT_NO_THROW(check_event(e, granted(), context(), false));
    // Without verification the altered sequence went through, but an author without a grant does
    // not.
    e.body.device_id = STRANGER;
    EXPECT_EQ(message_of([&] { check_event(e, granted(), context(), false); }), "event author not authorized");
}

}  // namespace
}  // namespace kelvorn::store

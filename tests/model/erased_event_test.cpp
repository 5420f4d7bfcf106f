// The erased event: its readers and writers, what equality means (the purge check
// rests on it), and how erased events are derived from log events.
#include <gtest/gtest.h>

#include <set>

#include "crypto/crypto.hpp"
#include "event_support.hpp"
#include "read_cases.hpp"

namespace kelvorn::model::testing {
namespace {

using namespace events;
using ErasedCase = Case<ErasedEvent>;

// Checks the erased event, the short record that stands for a log event once its contents are
// purged. Tables of documents drive its readers, and the writer tests pin the exact bytes.
// Equality is tested field by field, because a listed entry is later matched against what the held
// event erases to. The last part builds a small signed history of one contact, erases it and
// checks the resulting list, forged entries and the purge change that carries the list. That
// history has a fixed order which the later tests index into.
const std::string ERASED_KEYS =
    "one of `digest`, `event_id`, `device_id`, `sequence`, `entity_id`, `previous_event_hash`, `parents`, `kind`";
// A purge is not among the kinds, so the readers refuse it as an unknown variant.
const std::string KINDS = "one of `put`, `delete`, `restore`, `confirm`";

// This has to be a macro so that it joins with neighbouring string literals at compile time. It
// opens the object and stops after entity_id, leaving room for a case to insert
// previous_event_hash or an unwelcome key before E_TAIL.
#define E_TO_ENTITY \
    R"({"digest":")" EH1 R"(","event_id":")" EU1 R"(","device_id":")" EU2 R"(","sequence":2,"entity_id":")" EU4 R"(")"
// Begins with a comma and closes the object, so it can follow E_TO_ENTITY directly or come after
// an inserted member.
#define E_TAIL R"(,"parents":[")" EH3 R"("],"kind":"put"})"

// An event with no predecessor. Reset leaves the hash absent, which equality treats as different
// from an empty string.
ErasedEvent first_of_chain() {
    return edited<ErasedEvent>(erased_event(), [](ErasedEvent& e) { e.previous_event_hash.reset(); });
}

// A missing previous_event_hash and a null one both read as absent, but the positional form needs
// a null to hold the place. With it left out, the parents list lands in sixth position, where a
// string is expected, and the read fails on its type rather than on length. When several keys are
// missing, the first in declared order is named: event_id is reported before kind. UUIDs are
// accepted in braces, without hyphens or with a urn prefix, and compare equal once read.
std::vector<ErasedCase> erased_cases() {
    return {
        {"declared_order", ERASED_DOC, "", SAME, erased_event()},
        {"without_previous", E_TO_ENTITY E_TAIL, "", SAME, first_of_chain()},
        {"previous_null", E_TO_ENTITY R"(,"previous_event_hash":null)" E_TAIL, "", SAME, first_of_chain()},
        {"any_order",
         R"({"kind":"put","parents":[")" EH3 R"("],"previous_event_hash":")" EH2 R"(","entity_id":")" EU4
         R"(","sequence":2,"device_id":")" EU2 R"(","event_id":")" EU1 R"(","digest":")" EH1 R"("})",
         "", SAME, erased_event()},
        {"kind_as_object", E_TO_ENTITY R"(,"previous_event_hash":")" EH2 R"(","parents":[")" EH3
                           R"("],"kind":{"put":null}})",
         "", SAME, erased_event()},
        {"kind_as_empty_object", E_TO_ENTITY R"(,"previous_event_hash":")" EH2 R"(","parents":[")" EH3
                                 R"("],"kind":{"put":‸{}}})",
         "invalid type: map, expected unit", ACCEPTS, erased_event()},
        {"uuids_in_other_forms",
         R"({"digest":")" EH1 R"(","event_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}",)"
         R"("device_id":"0f1e2d3c4b5a49688776a5b4c3d2e1f0","sequence":2,)"
         R"("entity_id":"urn:uuid:11111111-2222-4333-8444-555555555555","previous_event_hash":")" EH2
         R"(","parents":[")" EH3 R"("],"kind":"put"})",
         "", SAME, erased_event()},
        // Shape only: digests, sequence range and parent order are the event log's to judge.
        {"values_not_judged",
         R"({"digest":"x","event_id":"00000000-0000-0000-0000-000000000000","device_id":")" EU2
         R"(","sequence":0,"entity_id":")" EU4 R"(","previous_event_hash":"","parents":["b","a","b"],"kind":"confirm"})",
         "", SAME, ErasedEvent{"x", base::Uuid::nil(), uuid_of(EU2), 0, uuid_of(EU4), "", {"b", "a", "b"},
                               ErasedKind::confirm}},
        {"positional",
         R"([")" EH1 R"(",")" EU1 R"(",")" EU2 R"(",2,")" EU4 R"(",")" EH2 R"(",[")" EH3 R"("],"put"])", "", SAME,
         erased_event()},
        {"positional_previous_null",
         R"([")" EH1 R"(",")" EU1 R"(",")" EU2 R"(",2,")" EU4 R"(",null,[")" EH3 R"("],"put"])", "", SAME,
         first_of_chain()},

        {"extra_timestamp", E_TO_ENTITY R"(,"timestamp"‸:"2025-05-01T12:00:00Z")" E_TAIL,
         "unknown field `timestamp`, expected " + ERASED_KEYS},
        {"kind_purge", E_TO_ENTITY R"(,"parents":[],"kind":"purge"‸})", "unknown variant `purge`, expected " + KINDS},
        {"kind_in_capitals", E_TO_ENTITY R"(,"parents":[],"kind":"Put"‸})", "unknown variant `Put`, expected " + KINDS},
        {"missing_event_id_and_kind",
         R"({"digest":")" EH1 R"(","device_id":")" EU2 R"(","sequence":2,"entity_id":")" EU4 R"(","parents":[]}‸)",
         "missing field `event_id`"},
        {"missing_parents", E_TO_ENTITY R"(,"kind":"put"}‸)", "missing field `parents`"},
        {"repeated_digest", R"({"digest":"a","digest"‸:"a"})", "duplicate field `digest`"},
        {"parents_null", E_TO_ENTITY R"(,"parents":null‸,"kind":"put"})", "invalid type: null, expected a sequence"},
        {"parent_not_text", E_TO_ENTITY R"(,"parents":[1‸],"kind":"put"})",
         "invalid type: integer `1`, expected a string"},
        {"sequence_negative", R"({"digest":"a","event_id":")" EU1 R"(","device_id":")" EU2 R"(","sequence":-1‸})",
         "invalid value: integer `-1`, expected u64"},
        {"digest_not_text", R"({"digest":null‸})", "invalid type: null, expected a string"},
        {"positional_seven", R"([")" EH1 R"(",")" EU1 R"(",")" EU2 R"(",2,")" EU4 R"(",‸[")" EH3 R"("],"put"])",
         R"(invalid type: sequence, expected a string)"},
        {"positional_short", R"([")" EH1 R"(",")" EU1 R"(",")" EU2 R"(",2,")" EU4 R"(",null,[]]‸)",
         "invalid length 7, expected struct ErasedEvent with 8 elements"},
        {"positional_long", R"([")" EH1 R"(",")" EU1 R"(",")" EU2 R"(",2,")" EU4 R"(",null,[],"put",n‸ull])",
         "trailing characters", "invalid length 9, expected 8 elements in sequence"},
        {"not_a_record", "true‸", "invalid type: boolean `true`, expected struct ErasedEvent"},
    };
}

// Each document runs against each source, so a difference between the readers has to be written
// into the case itself.
class ErasedRead : public ::testing::TestWithParam<std::tuple<ErasedCase, Source>> {};
TEST_P(ErasedRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, ErasedRead, ::testing::Combine(::testing::ValuesIn(erased_cases()), ALL_SOURCES),
                         case_name<ErasedEvent>);

// The stream reader takes a whole array, which may be empty, and keeps equal entries as separate
// elements.
TEST(ErasedRead, ListsOfErasedEvents) {
    json::StreamInput empty("[]");
    EXPECT_TRUE(read_erased_events(empty).empty());
    json::StreamInput two("[" ERASED_DOC "," ERASED_DOC "]");
    EXPECT_EQ(read_erased_events(two), (std::vector<ErasedEvent>{erased_event(), erased_event()}));
    // The column is the length of the text up to and including the closing brace of {}, because a
    // missing field is noticed when its object ends.
    EXPECT_EQ(error_of([] {
                  json::StreamInput bad("[" ERASED_DOC ",{}]");
                  read_erased_events(bad);
              }),
              "missing field `digest` at line 1 column " + std::to_string(std::string_view("[" ERASED_DOC ",{}").size()));
}

// With no previous hash the key is still written, as null, unlike the absent matched of a
// confirmation, which is left out. The compact form and the sink keep the declared order; the
// canonical form and the value tree sort the keys, so device_id comes before digest.
TEST(ErasedWrite, KeyOrderOfEveryWriter) {
    const ErasedEvent e = first_of_chain();
    const std::string compact = E_TO_ENTITY R"(,"previous_event_hash":null)" E_TAIL;
    const std::string canonical = R"({"device_id":")" EU2 R"(","digest":")" EH1 R"(","entity_id":")" EU4
                                  R"(","event_id":")" EU1 R"(","kind":"put","parents":[")" EH3
                                  R"("],"previous_event_hash":null,"sequence":2})";
    EXPECT_EQ(json::compact(e), compact);
    EXPECT_EQ(sink_bytes(e), compact);
    EXPECT_EQ(json::canonical(e), canonical);
    EXPECT_EQ(json::to_text(json::to_value(e)), canonical);
    EXPECT_EQ(json::compact(erased_event()), ERASED_DOC);
}

// An empty parents list has to be written as [], because the readers refuse a record without that
// key. Each kind goes through text and through a value tree, so a kind whose written name the
// readers don't know would fail here.
TEST(ErasedWrite, EmptyParentsAndEveryKind) {
    for (ErasedKind k : {ErasedKind::put, ErasedKind::delete_, ErasedKind::restore, ErasedKind::confirm}) {
        ErasedEvent e = erased_event();
        e.kind = k;
        e.parents.clear();
        const std::string text = json::compact(e);
        EXPECT_NE(text.find(R"("parents":[],"kind":")" + std::string(to_string(k)) + "\"}"), std::string::npos)
            << text;
        EXPECT_EQ(ErasedEvent::from_text(text), e);
        EXPECT_EQ(ErasedEvent::from_content(json::to_value(e)), e);
    }
}

// ---------------------------------------------------------------------------------

TEST(ErasedEquality, EveryFieldCounts) {
    const ErasedEvent base = erased_event();
    // Digests compare as text, so a change of letter case alone makes two events differ. The two
    // edits of the previous hash cover absent and empty, which must both differ from the original
    // value. A field added to the record needs a new row here, or equality could ignore it
    // unnoticed.
    const std::vector<std::pair<const char*, std::function<void(ErasedEvent&)>>> edits = {
        {"digest", [](ErasedEvent& e) { e.digest = EH2; }},
        {"digest_case", [](ErasedEvent& e) { e.digest[0] = 'E'; }},
        {"event_id", [](ErasedEvent& e) { e.event_id = uuid_of(EU3); }},
        {"device_id", [](ErasedEvent& e) { e.device_id = uuid_of(EU3); }},
        {"sequence", [](ErasedEvent& e) { e.sequence = 3; }},
        {"entity_id", [](ErasedEvent& e) { e.entity_id = uuid_of(EU3); }},
        {"previous_absent", [](ErasedEvent& e) { e.previous_event_hash.reset(); }},
        {"previous_empty", [](ErasedEvent& e) { e.previous_event_hash = ""; }},
        {"parents_added", [](ErasedEvent& e) { e.parents.push_back(EH1); }},
        {"parents_cleared", [](ErasedEvent& e) { e.parents.clear(); }},
        {"kind", [](ErasedEvent& e) { e.kind = ErasedKind::restore; }},
    };
    for (const auto& [name, edit] : edits) {
        // A fresh copy for each edit, so exactly one field differs and a failure names the field
        // that equality overlooks.
        ErasedEvent other = base;
        edit(other);
        EXPECT_NE(other, base) << name;
    }
    EXPECT_EQ(ErasedEvent(base), base);
    EXPECT_EQ(first_of_chain(), first_of_chain());
}

// The same two digests in swapped order make different events. Sorting parents on either side
// would therefore break the match between an entry and its event.
TEST(ErasedEquality, ParentOrderCounts) {
    ErasedEvent a = erased_event(), b = erased_event();
    a.parents = {EH1, EH2};
    b.parents = {EH2, EH1};
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------------

struct OfCase {
    std::string name;
    std::function<void(Event&)> edit;
    std::optional<ErasedKind> kind;  // none: no erased event
    friend void PrintTo(const OfCase& c, std::ostream* os) { *os << c.name; }
};

// A purge gives no erased event, whether its list is empty or filled. The last three rows set an
// event type that disagrees with the payload.
std::vector<OfCase> of_cases() {
    return {
        {"put", [](Event& e) { e.payload = Change::put(minimal_qso()); }, ErasedKind::put},
        {"delete", [](Event& e) { e.payload = Change::deletion(); }, ErasedKind::delete_},
        {"restore", [](Event& e) { e.payload = Change::restore(minimal_qso()); }, ErasedKind::restore},
        {"confirm", [](Event& e) { e.payload = Change::confirm(lotw_confirmation()); }, ErasedKind::confirm},
        {"purge", [](Event& e) { e.payload = Change::purge({erased_event()}); }, std::nullopt},
        {"empty_purge", [](Event& e) { e.payload = Change::purge({}); }, std::nullopt},
        // The kind follows the change, never the event type.
        {"restore_typed_as_created",
         [](Event& e) {
             // The type says created and the payload says restore; the result has to be restore,
             // which a kind derived from the type would miss.
             e.event_type = EventType::qso_created;
             e.payload = Change::restore(minimal_qso());
         },
         ErasedKind::restore},
        {"put_typed_as_purged",
         [](Event& e) {
             // The reverse trap: an event typed as purged that carries a put is still erased.
             e.event_type = EventType::qso_purged;
             e.payload = Change::put(minimal_qso());
         },
         ErasedKind::put},
        {"purge_typed_as_updated",
         [](Event& e) {
             // Judging by the type would produce an erased event here, although the payload is a
             // purge.
             e.event_type = EventType::qso_updated;
             e.payload = Change::purge({});
         },
         std::nullopt},
    };
}

class ErasedOf : public ::testing::TestWithParam<OfCase> {};

// The digest is passed in by the caller and not computed from the event, so a fixed one will do.
// The edits touch only the payload and the type, so the remaining fields must come through
// unchanged.
TEST_P(ErasedOf, KindAndCopiedFields) {
    Event e = put_event();
    e.parents = {EH3, EH1};  // not sorted: the event's own order is kept
    GetParam().edit(e);
    auto erased = ErasedEvent::of(e, EH2);
    // Compares presence first. After this line the two optionals are both full or both empty,
    // which is what makes reading the expected kind further down valid.
    ASSERT_EQ(erased.has_value(), GetParam().kind.has_value());
    if (!erased) return;
    EXPECT_EQ(*erased, (ErasedEvent{EH2, e.event_id, e.device_id, e.sequence, e.entity_id, e.previous_event_hash,
                                    {EH3, EH1}, *GetParam().kind}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ErasedOf, ::testing::ValuesIn(of_cases()),
                         [](const auto& info) { return info.param.name; });

// The absent hash is written as null and must come back absent. If it came back as an empty
// string, the two events would not be equal.
TEST(ErasedOf, FirstEventOfChainWritesNullAndReadsBackEqual) {
    const Event first = first_event();
    auto erased = ErasedEvent::of(first, EH1);
    ASSERT_TRUE(erased);
    EXPECT_FALSE(erased->previous_event_hash.has_value());
    const std::string text = json::compact(*erased);
    EXPECT_NE(text.find(R"("previous_event_hash":null)"), std::string::npos);
    EXPECT_EQ(ErasedEvent::from_text(text), *erased);
    EXPECT_EQ(ErasedEvent::from_bytes(json::canonical(*erased)), *erased);
}

// The digest given is taken as it is, however it looks.
TEST(ErasedOf, DigestIsNotJudged) {
    auto erased = ErasedEvent::of(first_event(), "not a digest");
    ASSERT_TRUE(erased);
    EXPECT_EQ(erased->digest, "not a digest");
}

// ---------------------------------------------------------------------------------

crypto::Signer test_signer() {
    return crypto::Signer::from_secret("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
}

// Returns four envelopes in this order: put, confirm, delete, purge. Later tests use index 1 for
// the confirm and index 3 for the purge, so new events belong at the end. The first three form a
// chain, with sequences 1 to 3 and each later one holding the digest of the envelope before it.
std::vector<SignedEvent> contact_history() {
    const crypto::Signer signer = test_signer();
    std::vector<SignedEvent> events;
    Event created = put_event();
    created.event_type = EventType::qso_created;
    created.sequence = 1;
    created.previous_event_hash.reset();
    created.parents.clear();
    // Signed before the next event is built, because the next one needs the digest of this
    // finished envelope.
    events.push_back(sign_event(signer, created).envelope);
    Event confirmed = confirm_event();
    confirmed.sequence = 2;
    confirmed.previous_event_hash = event_digest(events[0]);
    events.push_back(sign_event(signer, confirmed).envelope);
    Event deleted = first_event();
    deleted.event_type = EventType::qso_deleted;
    deleted.sequence = 3;
    deleted.previous_event_hash = event_digest(events[1]);
    // Parents and chain link are separate: this delete names the first event as its parent, while
    // its previous hash points to the confirm.
    deleted.parents = {event_digest(events[0])};
    events.push_back(sign_event(signer, deleted).envelope);
    // An earlier purge of the same contact is never erased again.
    events.push_back(sign_event(signer, purge_event()).envelope);
    return events;
}

// Four events go in and three come out, as the purge is skipped. The kinds are gathered in a
// multiset because the list is ordered by digest, so their positions don't follow the history.
TEST(ErasePurge, ListSortedByDigestWithoutPurges) {
    const auto history = contact_history();
    const auto erased = erase_events(history);
    ASSERT_EQ(erased.size(), 3u);
    std::multiset<ErasedKind> kinds;
    for (const auto& e : erased) kinds.insert(e.kind);
    EXPECT_EQ(kinds, (std::multiset<ErasedKind>{ErasedKind::put, ErasedKind::delete_, ErasedKind::confirm}));
    // Strictly less, so this also rules out the same digest appearing twice.
    for (std::size_t i = 1; i < erased.size(); ++i) EXPECT_LT(erased[i - 1].digest, erased[i].digest);
    for (const auto& e : erased) {
        // The list order differs from the history, so the source event is looked up by its digest.
        // A null result means an entry that matches no held event.
        const SignedEvent* held = nullptr;
        for (const auto& s : history)
            if (event_digest(s) == e.digest) held = &s;
        ASSERT_NE(held, nullptr);
        // Recomputes the digest from the canonical bytes of the whole signed envelope, not just
        // its body.
        EXPECT_EQ(crypto::hash_bytes(json::canonical(*held)), e.digest);
        EXPECT_TRUE(erases(e, held->body));
    }
}

// Each forgery leaves the digest as it was and changes one other field. Finding the held event by
// digest is therefore not enough; erases must compare the remaining fields too.
TEST(ErasePurge, ForgedEntryIsNotWhatTheHeldEventErasesTo) {
    const auto history = contact_history();
    const auto erased = erase_events(history);
    const Event& held = history[1].body;  // the confirm
    const ErasedEvent* listed = nullptr;
    // Searched by kind, which is unique in this history. The pointer stays valid because the list
    // is not changed afterwards.
    for (const auto& e : erased)
        if (e.kind == ErasedKind::confirm) listed = &e;
    ASSERT_NE(listed, nullptr);
    // The untouched entry must pass first, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(erases(*listed, held));

    const std::vector<std::function<void(ErasedEvent&)>> forgeries = {
        [](ErasedEvent& e) { e.kind = ErasedKind::put; },
        [](ErasedEvent& e) { e.sequence += 1; },
        [](ErasedEvent& e) { e.parents.push_back(EH1); },
        [](ErasedEvent& e) { e.previous_event_hash.reset(); },
        [](ErasedEvent& e) { e.entity_id = uuid_of(EU1); },
    };
    for (std::size_t i = 0; i < forgeries.size(); ++i) {
        // Works on a copy so that one forgery does not carry over into the next.
        ErasedEvent forged = *listed;
        forgeries[i](forged);
        EXPECT_FALSE(erases(forged, held)) << i;
    }
    // A purge held in full never stands behind an erased entry.
    EXPECT_FALSE(erases(*listed, history[3].body));
}

// The nested list has to survive three pairs of writer and reader, with its order and optional
// hashes intact, or the purge would no longer match the events it stands for.
TEST(ErasePurge, PurgeChangeCarriesTheListThroughItsWriters) {
    const auto erased = erase_events(contact_history());
    const Change purge = Change::purge(erased);
    EXPECT_EQ(Change::from_text(json::compact(purge)), purge);
    EXPECT_EQ(Change::from_bytes(json::canonical(purge)), purge);
    EXPECT_EQ(Change::from_content(json::to_value(purge)), purge);
}

}  // namespace
}  // namespace kelvorn::model::testing

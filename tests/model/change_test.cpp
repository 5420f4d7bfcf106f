// The change of a contact: its tagged form in both key orders and as an array,
// the refusals with their messages and places, the bytes of every writer, and
// that a copy shares nothing with what it was made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

#include "event_support.hpp"
#include "read_cases.hpp"

namespace kelvorn::model::testing {
namespace {

using namespace events;
using ChangeCase = Case<Change>;

// ERASED_DOC with its kind in the other enum forms.
#define ERASED_HEAD                                                                                 \
    R"({"digest":")" EH1 R"(","event_id":")" EU1 R"(","device_id":")" EU2 R"(","sequence":2,)" \
    R"("entity_id":")" EU4 R"(","previous_event_hash":")" EH2 R"(","parents":[")" EH3 R"("],)"
// The kind written as an object with one key over {} instead of as a plain string. Readers of
// buffered content take that {} for a unit, which is why this document is accepted inside a purge
// whose content comes before its tag.
#define ERASED_DOC_KIND_OBJECT ERASED_HEAD R"("kind":{"put":{}}})"
// An erased event may have any kind except purge, so this one is refused. The ‸ sits right behind
// the word because that is the place the refusal names.
#define ERASED_DOC_PURGE_MARKED ERASED_HEAD R"("kind":"purge"‸})"

// The end of the refusal for an unknown tag of a change. The kind of an erased event has a shorter
// list without purge, so entries about that one spell out their text.
const std::string TAGS = "one of `put`, `delete`, `restore`, `purge`, `confirm`";
// Shared by the entries that give a delete some content. A missing "qso" and a null one are both
// fine; an object, list, string or boolean is not.
const std::string NOT_FOR_DELETE = "null, as `delete` carries no content";

// Each entry gives a name, a document, the message when read from text, the outcome when read from
// a tree, and the expected value. Every kind comes with "kind" first and with "qso" first, since
// these take different paths: with the tag known the content can be read at once, otherwise it is
// held until the tag arrives. An empty message means that text is accepted, and ACCEPTS marks an
// entry that only the tree reading takes.
std::vector<ChangeCase> accepted_changes() {
    // The expected values are built through the factories and not read from a document, so a fault
    // in a reader cannot hide in its own expectation.
    const Change put = Change::put(minimal_qso());
    const Change restore = Change::restore(minimal_qso());
    const Change purge = Change::purge({erased_event()});
    const Change confirm = Change::confirm(lotw_confirmation());
    const Change del = Change::deletion();
    return {
        {"put", R"({"kind":"put","qso":)" QSO_DOC "}", "", SAME, put},
        {"put_qso_first", R"({"qso":)" QSO_DOC R"(,"kind":"put"})", "", SAME, put},
        {"restore", R"({"kind":"restore","qso":)" QSO_DOC "}", "", SAME, restore},
        {"restore_qso_first", R"({"qso":)" QSO_DOC R"(,"kind":"restore"})", "", SAME, restore},
        {"purge", R"({"kind":"purge","qso":[)" ERASED_DOC "]}", "", SAME, purge},
        {"purge_qso_first", R"({"qso":[)" ERASED_DOC R"(],"kind":"purge"})", "", SAME, purge},
        {"purge_empty_list", R"({"kind":"purge","qso":[]})", "", SAME, Change::purge({})},
        {"confirm", R"({"kind":"confirm","qso":)" CONF_DOC "}", "", SAME, confirm},
        {"confirm_qso_first", R"({"qso":)" CONF_DOC R"(,"kind":"confirm"})", "", SAME, confirm},
        {"delete_alone", R"({"kind":"delete"})", "", SAME, del},
        {"delete_with_null", R"({"kind":"delete","qso":null})", "", SAME, del},
        {"delete_with_null_first", R"({"qso":null,"kind":"delete"})", "", SAME, del},
        {"blanks", " { \"qso\" : null ,\n\t\"kind\" : \"delete\" } \r\n", "", SAME, del},
        {"tag_as_object_with_null", R"({"kind":{"purge":null},"qso":[]})", "", SAME, Change::purge({})},
        {"tag_as_object_with_null_qso_first", R"({"qso":)" QSO_DOC R"(,"kind":{"put":null}})", "", SAME, put},
        // Buffered content also takes {} under the tag's name; text does not.
        {"tag_as_object_with_empty_object", R"({"kind":{"delete":‸{}}})", "invalid type: map, expected unit",
         ACCEPTS, del},
        // Content held before its tag is read as buffered content: there {} under
        // an enum's name is a unit, as the content readers take it.
        {"held_content_reads_as_buffered",
         R"({"qso":[)" ERASED_DOC_KIND_OBJECT R"(],"kind":"purge"})", "", SAME, purge},
        {"array_delete", R"(["delete",null])", "", SAME, del},
        {"array_put", R"(["put",)" QSO_DOC "]", "", SAME, put},
        {"array_purge", R"(["purge",[)" ERASED_DOC "]]", "", SAME, purge},
        {"array_confirm", R"(["confirm",)" CONF_DOC "]", "", SAME, confirm},
        {"array_confirm_positional", R"(["confirm",["lotw_rcvd",{"LOTW_QSL_RCVD":"Y"}]])", "", SAME, confirm},
    };
}

// The ‸ marks where reading text reports the fault. A content fault is reported at the content
// when the tag came first, but only behind the tag's value when the content was held: compare
// delete_with_object, where the mark follows the {}, with delete_held_object, where it follows
// "delete". A missing field is reported behind the closing brace, as only then is it known to be
// missing. Entries with a second message are those where a tree words the fault differently from
// text.
std::vector<ChangeCase> refused_changes() {
    return {
        {"delete_with_object", R"({"kind":"delete","qso":{}‸})", "invalid type: map, expected " + NOT_FOR_DELETE},
        {"delete_with_empty_array", R"({"kind":"delete","qso":[]‸})",
         "invalid type: sequence, expected " + NOT_FOR_DELETE},
        {"delete_with_false", R"({"kind":"delete","qso":false‸})",
         "invalid type: boolean `false`, expected " + NOT_FOR_DELETE},
        {"delete_held_object", R"({"qso":{},"kind":"delete"‸})", "invalid type: map, expected " + NOT_FOR_DELETE},
        {"put_without_qso", R"({"kind":"put"}‸)", "missing field `qso`"},
        {"restore_without_qso", R"({"kind":"restore"}‸)", "missing field `qso`"},
        {"purge_without_qso", R"({"kind":"purge"}‸)", "missing field `qso`"},
        {"confirm_without_qso", R"({"kind":"confirm"}‸)", "missing field `qso`"},
        {"empty_object", R"({}‸)", "missing field `kind`"},
        {"only_qso", R"({"qso":)" QSO_DOC "}‸", "missing field `kind`"},
        {"only_qso_null", R"({"qso":null}‸)", "missing field `kind`"},
        {"kind_twice", R"({"kind":"put","kind"‸:"put"})", "duplicate field `kind`"},
        {"kind_twice_delete", R"({"kind":"delete","kind"‸:"delete"})", "duplicate field `kind`"},
        {"kind_again_after_content", R"({"kind":"put","qso":)" QSO_DOC R"(,"kind"‸:"put"})",
         "duplicate field `kind`"},
        {"kind_again_after_held", R"({"qso":)" QSO_DOC R"(,"kind":"put","kind"‸:"put"})", "duplicate field `kind`"},
        {"qso_twice", R"({"kind":"put","qso":)" QSO_DOC R"(,"qso"‸:)" QSO_DOC "}", "duplicate field `qso`"},
        {"qso_twice_first", R"({"qso":null,"qso"‸:null,"kind":"delete"})", "duplicate field `qso`"},
        {"qso_again_after_held", R"({"qso":null,"kind":"delete","qso"‸:null})", "duplicate field `qso`"},
        {"third_key_with_null", R"({"kind":"delete","x"‸:null})", "unknown field `x`, expected `kind` or `qso`"},
        {"third_key_after_both", R"({"kind":"put","qso":)" QSO_DOC R"(,"extra"‸:null})",
         "unknown field `extra`, expected `kind` or `qso`"},
        {"unknown_first_key", R"({"Kind"‸:"put","qso":null})", "unknown field `Kind`, expected `kind` or `qso`"},
        {"unknown_key_after_held", R"({"qso":null,"type"‸:"delete"})",
         "unknown field `type`, expected `kind` or `qso`"},
        {"tag_in_capitals", R"({"kind":"PUT"‸,"qso":)" QSO_DOC "}", "unknown variant `PUT`, expected " + TAGS},
        {"tag_outside_the_five", R"({"kind":"create"‸})", "unknown variant `create`, expected " + TAGS},
        // The tag is judged before the held value is looked at.
        {"tag_fault_before_held_fault", R"({"qso":{"bad":1},"kind":"Put"‸})",
         "unknown variant `Put`, expected " + TAGS},
        {"tag_number", R"({"kind":5‸})", "expected value", "invalid type: integer `5`, expected string or map"},
        {"tag_object_with_two_keys", R"({"kind":{"put":null‸,"delete":null}})", "expected value",
         "invalid value: map, expected map with a single key"},
        {"not_a_change_integer", "5‸", "invalid type: integer `5`, expected internally tagged enum Change"},
        {"not_a_change_null", "null‸", "invalid type: null, expected internally tagged enum Change"},
        {"not_a_change_string", R"("put"‸)", R"(invalid type: string "put", expected internally tagged enum Change)"},
        {"put_content_fault", R"({"kind":"put","qso":{"call":"X"}‸})", "missing field `station_callsign`"},
        {"put_held_content_fault", R"({"qso":{"call":"X"},"kind":"put"‸})", "missing field `station_callsign`"},
        {"put_null_content", R"({"kind":"put","qso":null‸})", "invalid type: null, expected struct Qso"},
        {"put_held_null_content", R"({"qso":null,"kind":"put"‸})", "invalid type: null, expected struct Qso"},
        // Held content is read with the rules of buffered content, from text
        // too: no place of its own, an element left over counted as a tree
        // counts it, an enum name's object judged by its size first.
        {"confirm_held_positional_too_long", R"({"qso":["card_rcvd",{},[],null,[1,{}],2],"kind":"confirm"‸})",
         "invalid length 6, expected 4 elements in sequence"},
        {"purge_held_kind_of_two_names", R"({"qso":[)" ERASED_HEAD R"("kind":{"put":null,"x":[]}}],"kind":"purge"‸})",
         "invalid value: map, expected map with a single key"},
        {"purge_held_kind_number", R"({"qso":[)" ERASED_HEAD R"("kind":5}],"kind":"purge"‸})",
         "invalid type: integer `5`, expected string or map"},
        {"purge_held_kind_not_unit", R"({"qso":[)" ERASED_HEAD R"("kind":{"put":[1]}}],"kind":"purge"‸})",
         "invalid type: sequence, expected unit"},
        {"purge_held_kind_unknown", R"({"qso":[)" ERASED_HEAD R"("kind":{"Put":{}}}],"kind":"purge"‸})",
         "unknown variant `Put`, expected one of `put`, `delete`, `restore`, `confirm`"},
        {"delete_held_list", R"({"qso":[[1,"]"],{"a":[]}],"kind":"delete"‸})",
         "invalid type: sequence, expected " + NOT_FOR_DELETE},
        {"delete_held_string", R"({"qso":"x","kind":"delete"‸})",
         R"(invalid type: string "x", expected )" + NOT_FOR_DELETE},
        {"purge_not_a_list", R"({"kind":"purge","qso":‸{}})", "invalid type: map, expected a sequence"},
        {"purge_of_a_purge", R"({"kind":"purge","qso":[)" ERASED_DOC_PURGE_MARKED "]}",
         "unknown variant `purge`, expected one of `put`, `delete`, `restore`, `confirm`"},
        {"confirm_without_fields", R"({"kind":"confirm","qso":{"channel":"card_rcvd"}‸})",
         "missing field `fields`"},
        {"confirm_held_unknown_key", R"({"qso":{"channel":"card_rcvd","fields":{},"x":1},"kind":"confirm"‸})",
         "unknown field `x`, expected one of `channel`, `fields`, `replaces`, `matched`"},
        {"array_empty", "[]‸", "invalid length 0, expected internally tagged enum Change with 2 elements"},
        {"array_delete_alone", R"(["delete"]‸)",
         "invalid length 1, expected internally tagged enum Change with 2 elements"},
        {"array_three", R"(["delete",null,n‸ull])", "trailing characters",
         "invalid length 3, expected 2 elements in sequence"},
        {"array_tag_in_capitals", R"(["DELETE"‸,null])", "unknown variant `DELETE`, expected " + TAGS},
        {"array_tag_as_object", R"([‸{"delete":null},null])", "invalid type: map, expected variant identifier"},
        {"array_put_null", R"(["put",null‸])", "invalid type: null, expected struct Qso"},
        {"array_delete_object", R"(["delete",{}‸])", "invalid type: map, expected " + NOT_FOR_DELETE},
    };
}

// Pairs one entry with one way of reading it, so a failure names both.
class ChangeRead : public ::testing::TestWithParam<std::tuple<ChangeCase, Source>> {};
TEST_P(ChangeRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
// Combine runs each entry through every source. The prefix must stay: it registers these tests as
// Accepted/ChangeRead, apart from the plain tests below whose suite is named ChangeRead. Without
// it two fixture classes would share a suite name, which GoogleTest reports as a failure.
INSTANTIATE_TEST_SUITE_P(Accepted, ChangeRead, ::testing::Combine(::testing::ValuesIn(accepted_changes()), ALL_SOURCES),
                         case_name<Change>);
// A second prefix keeps the two lists apart, so a name has to be unique only within its own list.
INSTANTIATE_TEST_SUITE_P(Refused, ChangeRead, ::testing::Combine(::testing::ValuesIn(refused_changes()), ALL_SOURCES),
                         case_name<Change>);

// For every kind, a document with "qso" first reads as the same change as with
// "kind" first, whatever the content: here the full contact and event contents.
TEST(ChangeRead, ContentBeforeTagReadsTheSameForEveryKind) {
    for (const Event& e : {put_event(), purge_event(), confirm_event(), first_event()}) {
        const Change& c = e.payload;
        // Going through text gives a tree whose members can be reordered, which the change itself
        // does not offer.
        json::Value v = json::parse(json::compact(c));
        // A delete is written without "qso". The null member, which is equally valid, gives the
        // reversal something to bring to the front.
        if (c.kind() == ChangeKind::delete_) v.as_object().push_back(json::Member{"qso", json::Value()});
        // Turns round the two outer members only; whatever lies inside the content keeps its
        // order.
        std::reverse(v.as_object().begin(), v.as_object().end());
        // Stops the test if the reversal did not produce the order it is about, so that the reads
        // below cannot pass on the wrong document.
        ASSERT_EQ(v.as_object().front().key, "qso");
        const std::string text = json::to_compact(v);
        // The same document goes through all three entry points: text, bytes and the tree it was
        // written from.
        EXPECT_EQ(Change::from_text(text), c) << text;
        EXPECT_EQ(Change::from_bytes(text), c) << text;
        EXPECT_EQ(Change::from_content(v), c) << text;
    }
}

// Content held before its tag is read from text without a tree, with the rules
// of buffered content: for documents built by cutting and splicing pieces into
// the held content of every kind, reading the text and reading its tree agree
// on what is accepted, on the value, and on every message but its place.
TEST(ChangeRead, HeldContentFromTextReadsAsItsTreeDoes) {
    // The content begins after 7 characters, the length of {"qso": and the start of the range for
    // the edits below relies on that.
    const auto held = [](const std::string& content, const char* kind) {
        return R"({"qso":)" + content + R"(,"kind":")" + kind + "\"}";
    };
    // All five kinds are here. Confirm and purge come in more than one shape and restore is
    // positional, because objects, arrays and enum names are read by different rules.
    const std::vector<std::string> docs = {
        held(json::compact(full_qso()), "put"),
        held(json::compact(lotw_confirmation()), "confirm"),
        held("[" + json::compact(erased_event()) + "]", "purge"),
        held(R"(["A","B","","",null,"","","",null,"","","","",[["P","C","local"]],"",{"X":"1"}])", "restore"),
        held(R"(["card_rcvd",{"QSL_RCVD":"Y"},[],null])", "confirm"),
        held("[" ERASED_DOC_KIND_OBJECT "]", "purge"),
        held("null", "delete"),
    };
    // Mostly whole values of another type than the one they hit. The piece ",1" lengthens a list,
    // and the objects with one or two keys aim at places where an enum name is expected.
    const std::string pieces[] = {"{}",  "[]",   "null", "1",     "-1",      "1.5",           "\"x\"", "{\"put\":null}",
                                  "{\"a\":1,\"b\":2}", "[1,2]", "true", ",1", "{\"put\":{}}", "{\"local\":[1]}"};
    // Only text has lines and columns. With this ending cut off, its message can be compared with
    // the one from the tree.
    const std::regex place(" at line [0-9]+ column [0-9]+$");
    // A fixed seed and plain remainders instead of a standard distribution, whose results may
    // differ between libraries, give the same documents on every run.
    std::mt19937 rng(7);
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string doc = docs[rng() % docs.size()];
        // Both bounds belong to the unedited document and are not moved afterwards. Two earlier
        // edits remove at most ten characters, while at least fourteen follow the end, so a
        // position chosen later still lies inside the string and none of the string calls throws.
        const std::size_t begin = 7, end = doc.rfind(R"(,"kind")");
        // One to three edits for each document.
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            const std::size_t at = begin + rng() % (end - begin);
            // Zero to five characters, cut short at the end of the range. With zero a replacement
            // acts as an insertion and an erasure changes nothing.
            const std::size_t length = std::min<std::size_t>(rng() % 6, end - at);
            const std::string& piece = pieces[rng() % std::size(pieces)];
            switch (rng() % 3) {
                case 0: doc.replace(at, length, piece); break;
                case 1: doc.erase(at, length); break;
                default: doc.insert(at, piece); break;
            }
        }
        json::Value tree;
        try {
            // The parse serves as a filter: a document that is not JSON has no tree reading, so
            // there is nothing for the text reading to agree with.
            tree = json::parse(doc);
        } catch (const Error&) {
            continue;  // no tree to compare with
        }
        ++compared;
        const Outcome<Change> text = read_via<Change>(Source::text, doc);
        const Outcome<Change> content = read_via<Change>(Source::content, doc);
        // An outcome holds either a change or a message, so equal indexes mean that both readings
        // accept or both refuse. This has to be settled first, as the lines below take the same
        // alternative from both.
        ASSERT_EQ(text.index(), content.index()) << doc;
        // Only the text side is stripped. The tree's message is compared as it is, which also
        // shows that it names no place.
        if (const auto* message = std::get_if<std::string>(&text))
            ASSERT_EQ(std::regex_replace(*message, place, ""), std::get<std::string>(content)) << doc;
        else
            ASSERT_TRUE(std::get<Change>(text) == std::get<Change>(content)) << doc;
    }
    // Guards against passing without having tested anything: if nearly all edits broke the JSON,
    // the loop would skip them silently. More than a tenth of the 20000 rounds must reach the
    // comparison.
    EXPECT_GT(compared, 2000);
}

// ---------------------------------------------------------------------------------

struct WriteCase {
    std::string name;
    Change change;
    // The exact bytes expected from the compact writer, not just an equivalent document.
    std::string compact;
    // GoogleTest finds this through the argument's type and prints the name in place of a dump of
    // the object's bytes.
    friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

// Two entries show what counts as empty: a delete leaves "qso" out, while a purge of nothing still
// writes an empty list. For put and restore the inner part comes from the contact's own writer, so
// these entries fix the wrapping around it and not the bytes of the contact.
std::vector<WriteCase> write_cases() {
    return {
        {"delete", Change::deletion(), R"({"kind":"delete"})"},
        {"put", Change::put(minimal_qso()), R"({"kind":"put","qso":)" + json::compact(minimal_qso()) + "}"},
        {"restore", Change::restore(full_qso()), R"({"kind":"restore","qso":)" + json::compact(full_qso()) + "}"},
        {"purge_empty", Change::purge({}), R"({"kind":"purge","qso":[]})"},
        {"purge", Change::purge({erased_event()}), R"({"kind":"purge","qso":[)" ERASED_DOC "]}"},
        {"confirm", Change::confirm(lotw_confirmation()), R"({"kind":"confirm","qso":)" CONF_DOC "}"},
    };
}

class ChangeWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ChangeWrite, CompactAndSizeCappedBytes) {
    EXPECT_EQ(json::compact(GetParam().change), GetParam().compact);
    // The writer with a size cap must produce the same bytes as the ordinary one.
    EXPECT_EQ(sink_bytes(GetParam().change), GetParam().compact);
}

TEST_P(ChangeWrite, CanonicalAndValueFormKeepKindBeforeQso) {
    const Change& c = GetParam().change;
    // The expectation is put together from the parts. The accessors return null unless the kind
    // matches, so at most one of the three lines below adds a "qso", and for a delete none does.
    std::string want = R"({"kind":")" + std::string(to_string(c.kind())) + "\"";
    if (const Qso* q = c.qso()) want += R"(,"qso":)" + json::canonical(*q);
    if (const auto* e = c.erased()) want += R"(,"qso":)" + json::canonical(crypto::list(*e));
    if (const Confirmation* f = c.confirmation()) want += R"(,"qso":)" + json::canonical(*f);
    want += "}";
    EXPECT_EQ(json::canonical(c), want);
    // The tree form must come out in the same order as the canonical text, inside the content too,
    // though it takes another route.
    EXPECT_EQ(json::to_text(json::to_value(c)), want);
}

TEST_P(ChangeWrite, ReadsBackFromEveryWriter) {
    const Change& c = GetParam().change;
    // Each reader gets the output of a different writer: text from the compact one, bytes from the
    // canonical one and the tree from to_value. Neither the order of keys inside the content nor
    // the form may alter the value.
    EXPECT_EQ(Change::from_text(json::compact(c)), c);
    EXPECT_EQ(Change::from_bytes(json::canonical(c)), c);
    EXPECT_EQ(Change::from_content(json::to_value(c)), c);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangeWrite, ::testing::ValuesIn(write_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ChangeCopy, ConfirmCopyIsDeep) {
    Confirmation conf = lotw_confirmation();
    // The optional parts are filled in so that a map, a list and an optional text are all there to
    // be shared by mistake.
    conf.replaces = {EH1};
    conf.matched = "SP1ABC|DL2XYZ|20m|DATA|2024-05-01T12:00:00Z";
    const Change first = Change::confirm(conf);
    Change copy = first;
    ASSERT_EQ(copy, first);
    // These are pointers: equal values were just checked, and now the copy must own a confirmation
    // at another address. If it did not, the edits below would change both.
    ASSERT_NE(copy.confirmation(), first.confirmation());
    // One change for each member that holds data of its own: a key added, an element appended, a
    // value cleared.
    copy.confirmation()->fields["LOTW_QSLRDATE"] = "20250501";
    copy.confirmation()->replaces.push_back(EH2);
    copy.confirmation()->matched.reset();
    // The original still has its single field, so the key added to the copy did not reach it.
    EXPECT_EQ(first.confirmation()->fields, (std::map<std::string, std::string>{{"LOTW_QSL_RCVD", "Y"}}));
    EXPECT_EQ(first.confirmation()->replaces, std::vector<std::string>{EH1});
    EXPECT_TRUE(first.confirmation()->matched.has_value());
}

TEST(ChangeCopy, ContactAndPurgeCopiesAreDeep) {
    const Change put = Change::put(full_qso());
    Change put_copy = put;
    // Needs at least one reference, which full_qso() provides; a contact without any would make
    // this undefined.
    put_copy.qso()->references.pop_back();
    put_copy.qso()->fields.clear();
    // Compared with a freshly built contact and not with the copy, so any trace of the edits in
    // the original shows.
    EXPECT_EQ(*put.qso(), full_qso());

    const Change purge = Change::purge({erased_event()});
    Change purge_copy = purge;
    // Goes one level deeper, into a list inside an element of the erased list, which a copy of the
    // outer list alone would not protect.
    purge_copy.erased()->front().parents.push_back(EH1);
    EXPECT_EQ(purge.erased()->front(), erased_event());
}

TEST(ChangeKinds, AccessorsFollowTheKind) {
    // A change made without arguments is a deletion, the one kind that needs no content.
    EXPECT_EQ(Change().kind(), ChangeKind::delete_);
    // Asking for content of another kind gives a null pointer and does not throw, so callers can
    // test the pointer instead of the kind. Put and restore both hold a contact, so for these two
    // the pointer does not tell them apart and kind() has to.
    EXPECT_EQ(Change::deletion().qso(), nullptr);
    EXPECT_NE(Change::restore(minimal_qso()).qso(), nullptr);
    EXPECT_EQ(Change::restore(minimal_qso()).kind(), ChangeKind::restore);
    EXPECT_EQ(Change::put(minimal_qso()).erased(), nullptr);
    EXPECT_EQ(Change::confirm(lotw_confirmation()).qso(), nullptr);
    // Same contact, other kind: not the same change.
    EXPECT_NE(Change::put(minimal_qso()), Change::restore(minimal_qso()));
}

}  // namespace
}  // namespace kelvorn::model::testing

// Contact views: which contact a view gives and which heads, the bytes of both
// writers, and the reader (unknown keys skipped, repeated and missing keys
// refused, the positional forms) with the place of every refusal.
#include <gtest/gtest.h>

#include <memory>

#include "generator.hpp"
#include "json/uuid.hpp"
#include "model/view.hpp"
#include "read_cases.hpp"

namespace kelvorn::model::testing {
namespace {

// These are macros, not constants, because adjacent literals join at compile time. `R"("id":")" ID
// R"(")"` becomes one string, which a `std::string` constant could not do inside a chain of
// literals.
#define ID "67e55044-10b1-426f-9247-bb680e5fe0c8"
// The two authors differ only in their first two digits, so a mix-up of variants shows in a
// comparison while the texts stay alike in length.
#define DEV_A "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
#define DEV_B "aa1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
// Two heads of 64 digits each. Tests that need two distinguishable variants give one H1 and the
// other H2.
#define H1 "1111111111111111111111111111111111111111111111111111111111111111"
#define H2 "2222222222222222222222222222222222222222222222222222222222222222"

// Wraps a literal in JSON quotes, for the positional cases where a plain string stands without a
// key.
#define Q(s) "\"" s "\""
// The shortest change used here: a kind and no contact. It keeps the reader's texts small where
// the change itself is not the point.
#define DEL R"({"kind":"delete"})"
// A whole variant with its keys in the order head, author, change. The canonical writer orders
// them author, change, head, so each text built on this macro also makes the reader take keys in
// an order the writer does not produce.
#define VAR_DEL R"({"head":")" H1 R"(","author":")" DEV_A R"(","change":)" DEL "}"

base::Uuid uuid(std::string_view t) { return base::Uuid::parse(t); }

// A confirmation with one channel and one field, enough to build a change of the confirm kind for
// the contact rule and the round trips.
Confirmation confirmation() {
    Confirmation c;
    c.channel = "lotw_rcvd";
    c.fields = {{"LOTW_QSL_RCVD", "Y"}};
    return c;
}

Variant variant(std::string head, std::string_view author, Change change) {
    return Variant{std::move(head), uuid(author), std::move(change)};
}

// The flags are passed in, not worked out from the variants, so a test can build a view whose
// flags contradict its list, such as a deleted view that still holds a put.
QsoView view(bool deleted, bool conflict, std::vector<Variant> variants, std::vector<std::string> stale = {}) {
    return QsoView{uuid(ID), deleted, conflict, std::move(variants), std::move(stale)};
}

// One variant with both flags false, which is the state in which `qso()` may hand out a contact.
// The head is H1 and the author DEV_A, the same values VAR_DEL carries.
QsoView settled(Change change) { return view(false, false, {variant(H1, DEV_A, std::move(change))}); }

// ---------------------------------------------------------------------------------
// The current contact and the heads.

TEST(QsoViewQso, GivesTheContactOnlyOfASettledPutOrRestore) {
    // One contact serves every row that holds a full put or restore, so the equality check in the
    // loop can compare against it directly. The second put of the conflict row uses the minimal
    // contact, which makes the two puts differ.
    const Qso contact = full_qso();
    struct Row {
        const char* name;
        QsoView view;
        bool gives_contact;
    };
    // Each row breaks one condition at a time. A put is not enough when the view is deleted or in
    // conflict, and the conflict flag counts even with a single variant. The last row has an empty
    // list, where `qso()` must give null and not read a first element.
    const Row rows[] = {
        {"settled_put", settled(Change::put(contact)), true},
        {"settled_restore", settled(Change::restore(contact)), true},
        {"settled_delete", settled(Change::deletion()), false},
        {"settled_purge", settled(Change::purge({})), false},
        {"settled_confirm", settled(Change::confirm(confirmation())), false},
        {"deleted_though_it_holds_a_put", view(true, false, {variant(H1, DEV_A, Change::put(contact))}), false},
        {"in_conflict_with_two_puts",
         view(false, true, {variant(H1, DEV_A, Change::put(contact)), variant(H2, DEV_B, Change::put(minimal_qso()))}),
         false},
        {"in_conflict_with_one_put", view(false, true, {variant(H1, DEV_A, Change::put(contact))}), false},
        {"no_variants", view(false, false, {}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Qso* got = row.view.qso();
        // A fatal check, so a wrong row ends the test there. Past it, a null `got` means the row
        // expected no contact and the comparisons below are skipped.
        ASSERT_EQ(got != nullptr, row.gives_contact);
        if (got) {
            EXPECT_EQ(*got, contact);
            // The view's own contact, not a copy of it.
            EXPECT_EQ(got, row.view.variants.front().change.qso());
        }
    }
}

TEST(QsoViewQso, TakesTheFirstVariantOfASettledView) {
    // Stored views never hold this, but the rule is "first variant".
    QsoView v = view(false, false, {variant(H1, DEV_A, Change::put(full_qso())), variant(H2, DEV_B, Change::deletion())});
    ASSERT_NE(v.qso(), nullptr);
    EXPECT_EQ(*v.qso(), full_qso());
    // With the deletion now in front the answer is null, though a put still stands second: `qso()`
    // does not search on for a variant that has a contact.
    std::swap(v.variants[0], v.variants[1]);
    EXPECT_EQ(v.qso(), nullptr);
}

TEST(QsoViewHeads, KeepsTheOrderOfTheVariants) {
    EXPECT_EQ(settled(Change::deletion()).heads(), std::vector<std::string>{H1});
    QsoView c = view(false, true, {variant(H1, DEV_A, Change::put(minimal_qso())), variant(H2, DEV_B, Change::deletion())});
    // The extra parentheses are needed because the preprocessor splits macro arguments at the
    // comma inside the braces. The single-element list above has no such comma and does without
    // them.
    EXPECT_EQ(c.heads(), (std::vector<std::string>{H1, H2}));
    std::swap(c.variants[0], c.variants[1]);
    EXPECT_EQ(c.heads(), (std::vector<std::string>{H2, H1}));
    EXPECT_TRUE(view(false, false, {}).heads().empty());
}

TEST(QsoViewCopy, IsDeep) {
    // In conflict and with a stale entry, so that the copy has a nested contact, a head and a list
    // to change separately.
    const QsoView original =
        view(false, true, {variant(H1, DEV_A, Change::put(full_qso())), variant(H2, DEV_B, Change::deletion())},
             {"card_sent"});
    QsoView copy = original;
    EXPECT_EQ(copy, original);
    // Reaches through the change into the contact it holds. If a copied change shared its contact
    // with the source, this write would show up in `original` and the call check below would fail.
    copy.variants[0].change.qso()->call = "K1ABC";
    copy.variants[1].head = H1;
    copy.stale.push_back("lotw_rcvd");
    EXPECT_EQ(original.variants[0].change.qso()->call, full_qso().call);
    EXPECT_EQ(original.variants[1].head, H2);
    EXPECT_EQ(original.stale, std::vector<std::string>{"card_sent"});
    EXPECT_NE(copy, original);
}

TEST(QsoViewCopy, MovesIntoASharedHolderWithoutCopying) {
    QsoView v = settled(Change::put(full_qso()));
    // The address is taken before the move, since afterwards `v` no longer holds the list to ask.
    const Qso* contact = v.qso();
    auto shared = std::make_shared<const QsoView>(std::move(v));
    // The variant list's storage moved along, so the contact kept its address.
    EXPECT_EQ(shared->qso(), contact);
}

// ---------------------------------------------------------------------------------
// Writers.

TEST(QsoViewWrite, CanonicalTextOfAStoredView) {
    // Keys come out in alphabetical order at both levels: conflict, deleted, id, variants outside,
    // and author, change, head inside. Anything that hashes this text depends on that order, so a
    // change to it changes digests.
    EXPECT_EQ(json::canonical(settled(Change::deletion())),
              R"({"conflict":false,"deleted":false,"id":")" ID R"(","variants":[{"author":")" DEV_A
              R"(","change":{"kind":"delete"},"head":")" H1 R"("}]})");
}

TEST(QsoViewWrite, StaleStandsBetweenIdAndVariantsWhenNotEmpty) {
    QsoView v = view(true, true, {variant(H1, DEV_A, Change::deletion())}, {"card_sent", "lotw_rcvd"});
    const std::string want = R"({"conflict":true,"deleted":true,"id":")" ID
                             R"(","stale":["card_sent","lotw_rcvd"],"variants":[{"author":")" DEV_A
                             R"(","change":{"kind":"delete"},"head":")" H1 R"("}]})";
    EXPECT_EQ(json::canonical(v), want);
    // The second writer builds a value tree first and then prints it. It must give the same bytes
    // as the direct writer, or one view would have two texts.
    EXPECT_EQ(json::to_text(json::to_value(v)), want);
}

TEST(QsoViewWrite, EmptyStaleIsLeftOutByBothWriters) {
    QsoView v = settled(Change::put(minimal_qso()));
    const std::string canonical = json::canonical(v);
    EXPECT_EQ(canonical.find("stale"), std::string::npos);
    EXPECT_EQ(json::to_text(json::to_value(v)), canonical);
    // Leaving the key out loses nothing, because the reader takes a missing `stale` as an empty
    // list. The two rules belong together: were the key required, the writer's own output would be
    // refused.
    EXPECT_TRUE(QsoView::from_text(canonical).stale.empty());
}

TEST(VariantWrite, CanonicalAndValueFormsListAuthorChangeHead) {
    Variant v = variant(H2, DEV_B, Change::put(minimal_qso()));
    // The contact is spliced in from its own canonical text, so this test pins only the frame
    // around it and holds when the contact's fields change.
    const std::string want = R"({"author":")" DEV_B R"(","change":{"kind":"put","qso":)" +
                             json::canonical(minimal_qso()) + R"(},"head":")" H2 R"("})";
    EXPECT_EQ(json::canonical(v), want);
    EXPECT_EQ(json::to_text(json::to_value(v)), want);
}

TEST(QsoViewWrite, ListsOfViewsAreArraysAndDigestAsOne) {
    std::vector<QsoView> views{settled(Change::deletion()), settled(Change::put(minimal_qso()))};
    json::CanonicalWriter w;
    write_views(w, views);
    const std::string text = w.take();
    // The list is exactly the views' own canonical texts with commas between and brackets around,
    // with no blanks.
    EXPECT_EQ(text, "[" + json::canonical(views[0]) + "," + json::canonical(views[1]) + "]");
    // The digest of a list equals the hash of its canonical array text, so a digest can be checked
    // from the written bytes alone.
    EXPECT_EQ(crypto::digest(crypto::list(views)), crypto::hash_bytes(text));
    EXPECT_EQ(views_from_text(text), views);
}

// ---------------------------------------------------------------------------------
// Round trips.

TEST(QsoViewRoundTrip, BothWritersReadBack) {
    // A fixed seed makes each run draw the same views, so a failure can be repeated.
    Generator gen(1107);
    for (int i = 0; i < 100; ++i) {
        std::vector<Variant> variants;
        std::size_t n = 1 + gen.below(3);
        for (std::size_t k = 0; k < n; ++k) {
            // The head is drawn anew for each variant from only two values, so with three variants
            // at least two share a head. Neither writers nor reader may mind such duplicates.
            std::string head = gen.below(2) ? H1 : H2;
            switch (gen.below(5)) {
                case 0: variants.push_back(variant(head, DEV_A, Change::put(gen.qso(20)))); break;
                case 1: variants.push_back(variant(head, DEV_B, Change::restore(gen.qso(20)))); break;
                case 2: variants.push_back(variant(head, DEV_A, Change::deletion())); break;
                case 3: variants.push_back(variant(head, DEV_A, Change::confirm(confirmation()))); break;
                default: variants.push_back(variant(head, DEV_B, Change::purge({}))); break;
            }
        }
        std::vector<std::string> stale;
        if (gen.chance(30)) stale = {"card_rcvd", "qrz_sent"};
        // The conflict flag comes from `n`, not from `variants.size()`: the list is moved in the
        // same call, and the order in which arguments are evaluated is not fixed. The deleted flag
        // is drawn without regard to the changes, since the reader does not compare them.
        const QsoView v = view(gen.chance(20), n > 1, std::move(variants), std::move(stale));
        const std::string canonical = json::canonical(v);
        SCOPED_TRACE(canonical);
        EXPECT_EQ(QsoView::from_text(canonical), v);
        EXPECT_EQ(QsoView::from_text(json::to_text(json::to_value(v))), v);
        EXPECT_EQ(QsoView::from_text(json::pretty(v)), v);
        // Reading and writing again must reproduce the text byte for byte, which equality of the
        // views alone would not show.
        EXPECT_EQ(json::canonical(QsoView::from_text(canonical)), canonical);
        // One broken view is enough to look at; going on could repeat the same failure for up to a
        // hundred texts.
        if (HasFailure()) break;
    }
}

// ---------------------------------------------------------------------------------
// The reader of JSON text.

const std::string VIEW_TAIL = R"(,"deleted":false,"conflict":false,"variants":[)" VAR_DEL "]";
// The four required members without the outer braces, so a case can put further keys in front or
// behind. VIEW_TAIL is the same without the id, for cases that spell the id themselves.
#define VIEW_REQ R"("id":")" ID R"(","deleted":false,"conflict":false,"variants":[)" VAR_DEL "]"

// The view that VIEW_REQ describes. If VAR_DEL changes its head, author or change, this must
// change with it, or the accepting cases fail.
const QsoView SETTLED_DELETE = view(false, false, {variant(H1, DEV_A, Change::deletion())});

// Starts from a copy, so the shared expected view stays as it is for the other cases.
QsoView with_stale(std::vector<std::string> stale) {
    QsoView v = SETTLED_DELETE;
    v.stale = std::move(stale);
    return v;
}

using ViewCase = Case<QsoView>;

// Only `stale` may be missing. When several required keys are absent, the message names the first
// in the order id, deleted, conflict, variants, whatever order the text has: a text with only
// variants and id is told about `deleted`.
class ViewRead : public ::testing::TestWithParam<ViewCase> {};

// The mark ‸ in a refused text shows where the refusal is placed. A repeated key is refused right
// after its name, before its value, a missing one after the closing brace, and a scalar of the
// wrong type after the scalar. An object where a list belongs is refused before its opening brace.
TEST_P(ViewRead, FromText) { check_case(GetParam(), Source::text); }

// The positional form takes its elements in the order id, deleted, conflict, variants, stale. Four
// are enough, since stale falls back to empty, yet the message for three still says 5 elements. A
// sixth element is refused as trailing characters and not as a wrong length. An unknown key may
// come twice, but its value must still be valid JSON, so a trailing comma inside it is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewRead,
    ::testing::Values(
        ViewCase{"stored_form", "{" VIEW_REQ "}", "", SAME, SETTLED_DELETE},
        ViewCase{"canonical_order", R"({"conflict":false,"deleted":false,"id":")" ID R"(","variants":[)" VAR_DEL "]}",
                 "", SAME, SETTLED_DELETE},
        ViewCase{"with_stale", "{" VIEW_REQ R"(,"stale":["card_sent","lotw_rcvd"]})", "", SAME,
                 with_stale({"card_sent", "lotw_rcvd"})},
        ViewCase{"stale_empty", "{" VIEW_REQ R"(,"stale":[]})", "", SAME, SETTLED_DELETE},
        ViewCase{"stale_kept_in_its_order", "{" VIEW_REQ R"(,"stale":["z","a","z"]})", "", SAME,
                 with_stale({"z", "a", "z"})},
        ViewCase{"unknown_key_skipped", R"({"rev":7,)" VIEW_REQ "}", "", SAME, SETTLED_DELETE},
        ViewCase{"unknown_key_with_nested_value", "{" VIEW_REQ R"(,"x":[{"a":null,"b":[1.5,"s"]},{}]})", "", SAME,
                 SETTLED_DELETE},
        ViewCase{"unknown_key_with_null", R"({"x":null,)" VIEW_REQ "}", "", SAME, SETTLED_DELETE},
        ViewCase{"unknown_key_twice", R"({"x":1,)" VIEW_REQ R"(,"x":2})", "", SAME, SETTLED_DELETE},
        ViewCase{"unknown_key_with_bad_syntax", R"({"x":[1,]‸,)" VIEW_REQ "}", "trailing comma"},
        ViewCase{"flags_disagreeing_with_variants_not_checked",
                 R"({"id":")" ID R"(","deleted":true,"conflict":true,"variants":[]})", "", SAME,
                 view(true, true, {})},
        ViewCase{"id_in_braces", R"({"id":"{)" ID R"(}")" + VIEW_TAIL + "}", "", SAME, SETTLED_DELETE},
        ViewCase{"id_twice", R"({"id":")" ID R"(","id"‸:")" ID R"(")" + VIEW_TAIL + "}", "duplicate field `id`"},
        ViewCase{"variants_twice", "{" VIEW_REQ R"(,"variants"‸:[]})", "duplicate field `variants`"},
        ViewCase{"stale_twice", "{" VIEW_REQ R"(,"stale":[],"stale"‸:[]})", "duplicate field `stale`"},
        ViewCase{"empty_object", "{}‸", "missing field `id`"},
        ViewCase{"missing_id", R"({"deleted":false,"conflict":false,"variants":[]}‸)", "missing field `id`"},
        ViewCase{"missing_deleted_and_conflict_names_deleted", R"({"variants":[],"id":")" ID R"("}‸)",
                 "missing field `deleted`"},
        ViewCase{"missing_conflict", R"({"id":")" ID R"(","deleted":false,"variants":[]}‸)",
                 "missing field `conflict`"},
        ViewCase{"missing_variants", R"({"id":")" ID R"(","deleted":false,"conflict":false,"stale":[]}‸)",
                 "missing field `variants`"},
        ViewCase{"stale_null", "{" VIEW_REQ R"(,"stale":null‸})", "invalid type: null, expected a sequence"},
        ViewCase{"stale_string", "{" VIEW_REQ R"(,"stale":"card_sent"‸})",
                 "invalid type: string \"card_sent\", expected a sequence"},
        ViewCase{"stale_element_integer", "{" VIEW_REQ R"(,"stale":[1‸]})", "invalid type: integer `1`, expected a string"},
        ViewCase{"id_not_a_uuid", R"({"id":"shack"‸)" + VIEW_TAIL + "}",
                 "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                 "[0-9a-fA-F-], found `s` at 1"},
        ViewCase{"deleted_integer", R"({"id":")" ID R"(","deleted":0‸})", "invalid type: integer `0`, expected a boolean"},
        ViewCase{"conflict_null", R"({"id":")" ID R"(","conflict":null‸})", "invalid type: null, expected a boolean"},
        ViewCase{"variants_object", R"({"id":")" ID R"(","variants":‸{}})", "invalid type: map, expected a sequence"},
        ViewCase{"variants_null", R"({"id":")" ID R"(","variants":null‸})", "invalid type: null, expected a sequence"},
        ViewCase{"trailing_characters", "{" VIEW_REQ "} x‸", "trailing characters"},
        ViewCase{"second_view", "{" VIEW_REQ "}{‸}", "trailing characters"},
        ViewCase{"trailing_blanks", "{" VIEW_REQ "} \t\r\n", "", SAME, SETTLED_DELETE},
        ViewCase{"document_null", "null‸", "invalid type: null, expected struct QsoView"},
        ViewCase{"positional_four", "[" Q(ID) ",false,false,[" VAR_DEL "]]", "", SAME, SETTLED_DELETE},
        ViewCase{"positional_five", "[" Q(ID) ",false,false,[" VAR_DEL "],[\"card_sent\"]]", "", SAME,
                 with_stale({"card_sent"})},
        ViewCase{"positional_three", "[" Q(ID) ",false,false]‸", "invalid length 3, expected struct QsoView with 5 elements"},
        ViewCase{"positional_empty", "[]‸", "invalid length 0, expected struct QsoView with 5 elements"},
        ViewCase{"positional_six", "[" Q(ID) ",false,false,[" VAR_DEL "],[],1‸]", "trailing characters"},
        ViewCase{"positional_stale_null", "[" Q(ID) ",false,false,[" VAR_DEL "],null‸]",
                 "invalid type: null, expected a sequence"}),
    [](const auto& info) { return info.param.name; });

// The variant that VAR_DEL spells out; both must name the same head, author and change.
const Variant VARIANT_DELETE = variant(H1, DEV_A, Change::deletion());
// Everything after the head, starting with its comma and leaving the closing brace to the case.
// That lets a case give its own head, repeat it, or add another key at the end.
#define VAR_TAIL R"(,"author":")" DEV_A R"(","change":)" DEL

using VariantCase = Case<Variant>;

// All three keys are required here, so the positional form needs exactly three elements. With
// nothing present the message names `head`, the first in the order head, author, change.
class VariantRead : public ::testing::TestWithParam<VariantCase> {};

TEST_P(VariantRead, FromText) { check_case(GetParam(), Source::text); }

// Unknown keys are skipped in the variant but refused inside its change: `seq` passes where `x`
// beside `kind` does not. In the change, `qso` may come before `kind`, so the reader cannot rely
// on knowing the kind when it meets the contact. The head is taken as any string; "x" is accepted,
// so its form has to be checked elsewhere if it matters.
INSTANTIATE_TEST_SUITE_P(
    Cases, VariantRead,
    ::testing::Values(
        VariantCase{"stored_form", VAR_DEL, "", SAME, VARIANT_DELETE},
        VariantCase{"canonical_order", R"({"author":")" DEV_A R"(","change":)" DEL R"(,"head":")" H1 R"("})", "", SAME,
                    VARIANT_DELETE},
        VariantCase{"unknown_key_skipped", R"({"seq":[1,2],"head":")" H1 R"(")" VAR_TAIL "}", "", SAME, VARIANT_DELETE},
        VariantCase{"head_not_a_digest_not_checked", R"({"head":"x")" VAR_TAIL "}", "", SAME,
                    variant("x", DEV_A, Change::deletion())},
        VariantCase{"put", R"({"head":")" H1 R"(","author":")" DEV_A R"(","change":{"kind":"put","qso":)" +
                               json::compact(minimal_qso()) + "}}",
                    "", SAME, variant(H1, DEV_A, Change::put(minimal_qso()))},
        VariantCase{"put_with_qso_before_kind", R"({"head":")" H1 R"(","author":")" DEV_A R"(","change":{"qso":)" +
                                                    json::compact(minimal_qso()) + R"(,"kind":"restore"}})",
                    "", SAME, variant(H1, DEV_A, Change::restore(minimal_qso()))},
        VariantCase{"missing_author", R"({"head":")" H1 R"(","change":)" DEL "}‸", "missing field `author`"},
        VariantCase{"missing_all_names_head", "{}‸", "missing field `head`"},
        VariantCase{"missing_change", R"({"head":")" H1 R"(","author":")" DEV_A R"("}‸)", "missing field `change`"},
        VariantCase{"head_twice", R"({"head":")" H1 R"(","head"‸:")" H1 R"(")" VAR_TAIL "}", "duplicate field `head`"},
        VariantCase{"change_twice", R"({"head":")" H1 R"(")" VAR_TAIL R"(,"change"‸:)" DEL "}",
                    "duplicate field `change`"},
        VariantCase{"head_null", R"({"head":null‸})", "invalid type: null, expected a string"},
        VariantCase{"author_integer", R"({"author":5‸})", "invalid type: integer `5`, expected a formatted UUID string"},
        VariantCase{"change_with_unknown_key_refused", R"({"change":{"kind":"delete","x"‸:1}})",
                    "unknown field `x`, expected `kind` or `qso`"},
        VariantCase{"positional", "[" Q(H1) "," Q(DEV_A) "," DEL "]", "", SAME, VARIANT_DELETE},
        VariantCase{"positional_two", "[" Q(H1) "," Q(DEV_A) "]‸", "invalid length 2, expected struct Variant with 3 elements"},
        VariantCase{"positional_four", "[" Q(H1) "," Q(DEV_A) "," DEL ",1‸]", "trailing characters"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvorn::model::testing

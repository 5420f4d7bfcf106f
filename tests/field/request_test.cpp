// The field request reader and the field records' readers and writers.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "field/field.hpp"
#include "json/json.hpp"

namespace kelvorn::field {
namespace {

// Written in lower case with hyphens, the form `to_string` produces, so ids read back can be
// compared with it directly.
constexpr std::string_view ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The command read, or the refusal's message.
std::string outcome(std::string_view text) {
    // A command name and a refusal share one return type, so a single table can expect either.
    // Exceptions other than Error are not caught and still fail the test.
    try {
        return std::string(Request::from_value(json::parse(text)).name());
    } catch (const Error& e) {
        return e.message();
    }
}

// The pattern is known only at run time, so fmt's compile-time check has to be bypassed. Braces
// meant as JSON must be doubled in a pattern; the array forms need none.
std::string with_id(std::string_view pattern) { return fmt::format(fmt::runtime(pattern), ID); }

// A request is either an object with a `command` key or an array that starts with the command's
// name. Commands without fields ignore extra keys in an object but refuse extra array elements.
// The lengths in the messages leave out the name: ["log", id] has length 1 where 2 are needed.
TEST(FieldRequest, ReadsBothFormsWithTheStandardMessages) {
    const std::string contacts_fields = "`profile`, `offset`, `limit`, `query`, `grid`, `squares`";
    // Object keys are read in sorted order and the first problem is the one reported. With a wrong
    // `limit`, the unknown key `zz` comes after it and the type error wins, while `a` comes before
    // it and is reported itself. Reading checks types and not page limits, so a `limit` of 500 is
    // accepted here and left for the command to refuse.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"command": "state"})", "state"},
        {R"(["state"])", "state"},
        {R"({"command": "state", "x": 1})", "state"},
        {R"({"command": "pause", "x": {"y": []}})", "pause"},
        {R"(["finish"])", "finish"},
        {R"(["state", 1])", "invalid length 1, expected 0 elements in sequence"},
        {R"("state")", R"(invalid type: string "state", expected internally tagged enum Request)"},
        {"7", "invalid type: integer `7`, expected internally tagged enum Request"},
        {"{}", "missing field `command`"},
        {"[]", "missing field `command`"},
        {R"({"command": null})", "invalid type: null, expected variant identifier"},
        {R"({"command": {"state": null}})", "invalid type: map, expected variant identifier"},
        {R"({"command": "Log"})",
         "unknown variant `Log`, expected one of `state`, `start`, `resume`, `pause`, `finish`, `save_draft`, `log`, "
         "`context`, `contacts`, `map`, `contact`, `trash`, `correct`"},
        {R"({"command": "start"})", "missing field `profile`"},
        {R"({"command": "resume", "activation": 5})", "invalid type: integer `5`, expected a formatted UUID string"},
        {with_id(R"(["log", "{}"])"), "invalid length 1, expected struct variant Request::Log with 2 elements"},
        {with_id(R"(["log", "{}", 3, 4])"), "invalid length 3, expected 2 elements in sequence"},
        {with_id(R"(["log", "{}", 3])"), "log"},
        {R"({"command": "contact", "id": 1, "x": 2})", "invalid type: integer `1`, expected a formatted UUID string"},
        {with_id(R"({{"command": "start", "profile": "{}", "name": "x"}})"), "unknown field `name`, expected `profile`"},
        {with_id(R"({{"command": "log", "id": "{}", "revision": 1, "x": 1}})"),
         "unknown field `x`, expected `id` or `revision`"},
        {with_id(R"({{"command": "contacts", "profile": "{}"}})"), "missing field `offset`"},
        {with_id(R"({{"command": "contacts", "profile": "{}", "offset": 0, "limit": 500, "query": "", "grid": "",
                     "squares": false}})"),
         "contacts"},
        {with_id(R"({{"command": "contacts", "profile": "{}", "offset": 0, "limit": 20.0, "query": "", "grid": "",
                     "squares": false}})"),
         "invalid type: floating point `20.0`, expected usize"},
        {with_id(R"({{"command": "contacts", "profile": "{}", "offset": -1, "limit": 1, "query": "", "grid": "",
                     "squares": false}})"),
         "invalid value: integer `-1`, expected usize"},
        {with_id(R"({{"command": "contacts", "profile": "{}", "zz": 1, "limit": "x"}})"),
         R"(invalid type: string "x", expected usize)"},
        {with_id(R"({{"command": "contacts", "profile": "{}", "a": 1, "limit": "x"}})"),
         "unknown field `a`, expected one of " + contacts_fields},
        {with_id(R"({{"command": "log", "id": "{}", "revision": 5.0}})"), "invalid type: floating point `5.0`, expected u64"},
        {with_id(R"({{"command": "log", "id": "{}", "revision": 1e3}})"), "invalid type: floating point `1000.0`, expected u64"},
        {with_id(R"({{"command": "log", "id": "{}", "revision": 18446744073709551616}})"),
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {with_id(R"({{"command": "log", "id": "{}", "revision": 18446744073709551615}})"), "log"},
        {with_id(R"({{"command": "trash", "id": "{}", "expected_heads": []}})"), "trash"},
        {with_id(R"({{"command": "trash", "id": "{}", "expected_heads": "x"}})"),
         R"(invalid type: string "x", expected a sequence)"},
        {with_id(R"({{"command": "trash", "id": "{}", "expected_heads": [1]}})"),
         "invalid type: integer `1`, expected a string"},
        {R"({"command": "context", "call": null})", "invalid type: null, expected a string"},
        {with_id(R"({{"command": "correct", "id": "{}", "expected_heads": [], "correction": {{"call": "A"}}}})"),
         "missing field `rst_sent`"},
    };
    // Whole numbers must be written as integers, so 5.0 and 1e3 are refused although their values
    // are whole. The largest accepted revision is 18446744073709551615; one more no longer fits in
    // 64 bits, is read as floating point and is refused as such.
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
    // This id is one digit short. Searching backwards from position 0 can match only at the start,
    // so the test fixes the prefix and leaves the detail after it open.
    EXPECT_EQ(outcome(R"({"command": "contact", "id": "67e55044-10b1-426f-9247-bb680e5fe0c"})").rfind(
                  "UUID parsing failed: ", 0),
              0u);
}

TEST(FieldRequest, EveryUuidFormReadsAsTheSameId) {
    // Upper case, braces, no hyphens and the URN prefix are accepted on input, and each form is
    // written back in the standard one.
    for (std::string_view id : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "67e5504410b1426f9247bb680e5fe0c8", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        const Request r = Request::from_value(json::parse(fmt::format(R"({{"command": "contact", "id": "{}"}})", id)));
        // `std::get` throws if the request was read as a different command, so this line checks
        // the command as well as the id.
        EXPECT_EQ(std::get<requests::Contact>(r.value).id.to_string(), ID) << id;
    }
}

TEST(FieldRequest, TheCommandsThatMayChangeTheLogbookAnnounce) {
    // The array form keeps the requests short, with the fields given by position after the name.
    // Commands that only look something up must answer false.
    const std::pair<std::string, bool> cases[] = {
        {R"(["state"])", false}, {with_id(R"(["start","{}"])"), true},  {with_id(R"(["resume","{}"])"), true},
        {R"(["pause"])", true},  {R"(["finish"])", true},               {with_id(R"(["log","{}",0])"), true},
        {R"(["context",""])", false}, {with_id(R"(["map","{}"])"), false}, {with_id(R"(["contact","{}"])"), false},
        {with_id(R"(["trash","{}",[]])"), true},
        {with_id(R"(["contacts","{}",0,1,"","",false])"), false},
    };
    for (const auto& [text, announces] : cases)
        EXPECT_EQ(Request::from_value(json::parse(text)).announces(), announces) << text;
}

TEST(FieldRecords, StoredRecordsSkipUnknownKeysAndRefuseMissingOrRepeatedOnes) {
    const std::string a = with_id(
        R"({{"id": "{0}", "profile_id": "{0}", "name": "Park", "started_at": "2025-03-01T18:04:05Z", "phase": "paused"}})");
    // Position 1 is just after the opening brace, so the unknown key is met before the known ones.
    // Stored records skip it, whereas a `start` or `log` request with an unknown key is refused.
    std::string with_note = a;
    with_note.insert(1, R"("note": [1, 2], )");
    EXPECT_EQ(json::read_text<Activation>(with_note), json::read_text<Activation>(a));
    EXPECT_EQ(json::compact(json::read_text<Activation>(a)),
              with_id(R"({{"id":"{0}","profile_id":"{0}","name":"Park","started_at":"2025-03-01T18:04:05Z","phase":"paused"}})"));
    // Messages from reading text may end with a position, which is cut off here; a message without
    // one is kept whole. The result "read" means nothing was thrown, so an unexpected success
    // shows up as a mismatch.
    auto refusal = [](auto read) {
        try {
            read();
        } catch (const Error& e) {
            const std::string m = e.message();
            return m.substr(0, m.find(" at line "));
        }
        return std::string("read");
    };
    // Cuts the text from the comma before `phase` to the end and closes the object again.
    std::string no_phase = a.substr(0, a.find(R"(, "phase")")) + "}";
    EXPECT_EQ(refusal([&] { return json::read_text<Activation>(no_phase); }), "missing field `phase`");
    std::string twice = a;
    // The extra name comes first, so the refusal is raised at the original one.
    twice.insert(1, R"("name": "x", )");
    EXPECT_EQ(refusal([&] { return json::read_text<Activation>(twice); }), "duplicate field `name`");
    std::string capital = a;
    // Phase names are case-sensitive. Both words have six letters, so the quotes around the value
    // stay in place.
    capital.replace(capital.find("paused"), 6, "Active");
    EXPECT_EQ(refusal([&] { return json::read_text<Activation>(capital); }),
              "unknown variant `Active`, expected one of `active`, `paused`, `finished`");

    // An empty `operating` and an entry with nothing but a call are enough, as the absent keys
    // take their defaults.
    const std::string d = with_id(R"({{"id": "{0}", "activation_id": "{0}", "revision": 3, "operating": {{}},
        "entry": {{"call": "DL2XYZ"}}, "later": true}})");
    const Draft draft = json::read_text<Draft>(d);
    EXPECT_EQ(draft.revision, 3u);
    EXPECT_EQ(draft.entry.call, "DL2XYZ");
    // An unknown key is skipped, not kept, so it is lost once the record is written again.
    EXPECT_EQ(json::compact(draft).find("later"), std::string::npos);
    std::string negative = d;
    // Replaces the single digit of the revision, because the id contains no "3,".
    negative.replace(negative.find("3,"), 1, "-3");
    EXPECT_EQ(refusal([&] { return json::read_text<Draft>(negative); }), "invalid value: integer `-3`, expected u64");

    // The closing brace is left off so that each case can add its own ending. A missing `with` and
    // a null one both read as no value, which a correction treats as no change. Unlike the stored
    // records, a correction refuses unknown keys.
    const std::string c = R"({"call": "A", "rst_sent": "", "rst_rcvd": "", "gridsquare": "", "name": "", "qth": "",
        "comment": "")";
    EXPECT_EQ(json::read_text<Correction>(c + "}").with, std::nullopt);
    EXPECT_EQ(json::read_text<Correction>(c + R"(, "with": null})").with, std::nullopt);
    EXPECT_EQ(json::read_text<Correction>(c + R"(, "with": "SP2X"})").with, "SP2X");
    EXPECT_EQ(refusal([&] { return json::read_text<Correction>(c + R"(, "band": "20m"})"); }),
              "unknown field `band`, expected one of `call`, `rst_sent`, `rst_rcvd`, `gridsquare`, `name`, `qth`, "
              "`comment`, `with`");
}

TEST(FieldRecords, AStateWithoutAnActivationStillWritesEveryKey) {
    // Missing parts are written as null, zero or an empty list, so a reader can rely on each key
    // being there. Going through a JSON value sorts the keys.
    EXPECT_EQ(json::to_text(json::to_value(State{})),
              R"({"count":0,"current":null,"draft":null,"profiles":[],"progress":[],"recent":[],"revision":0,)"
              R"("sessions":[],"today":0})");
    // The compact writer keeps the record's own key order, so `count` comes before `b4` here.
    EXPECT_EQ(json::compact(Correspondent{}), R"({"count":0,"in_activation":0,"b4":0,"today":0,"recent":[]})");
}

TEST(FieldOperations, NowTheBlankDraftAndTheEmptyEntry) {
    // The 999 milliseconds are cut off, not rounded up: the time reads 09:05:03, not 09:05:04.
    base::ManualClock clock(1714554303999);  // 2024-05-01T09:05:03.999Z
    EXPECT_EQ(now(clock), "2024-05-01T09:05:03Z");
    EXPECT_EQ(today(clock), "2024-05-01");
    const base::Uuid activation = base::Uuid::parse(ID);
    // The mode is trimmed and its case ignored before the report is chosen. SSB and FM give 59;
    // the other modes tried, and a blank one, give 599.
    for (auto [mode, report] : {std::pair{"ssb", "59"}, {" SSB ", "59"}, {"FM", "59"}, {"CW", "599"}, {"FT8", "599"},
                                {"SSTV", "599"}, {"", "599"}}) {
        operating::Operating o;
        o.mode = mode;
        const Draft d = blank(activation, o);
        EXPECT_EQ(d.entry.rst_sent, report) << mode;
        EXPECT_EQ(d.entry.rst_rcvd, report) << mode;
        EXPECT_EQ(d.revision, 0u);
        EXPECT_EQ(d.activation_id, activation);
        EXPECT_EQ(d.operating, o);
        // The reports filled in beforehand do not count as input, so a fresh draft is still empty.
        EXPECT_TRUE(entry_empty(d.entry));
    }
    // Each blank draft gets a new id, even for the same activation and settings.
    EXPECT_NE(blank(activation, {}).id, blank(activation, {}).id);
    operating::Entry e;
    e.rst_sent = "57";
    EXPECT_TRUE(entry_empty(e));
    // The comment is not trimmed for this check, so a single space already makes the entry
    // non-empty.
    e.comment = " ";
    EXPECT_FALSE(entry_empty(e));
    e = {};
    // What matters for the mode is that it is set, even to an empty text. The same holds for an
    // extra field below, where the key alone is enough.
    e.mode = "";
    EXPECT_FALSE(entry_empty(e));
    e = {};
    e.fields["X"] = "";
    EXPECT_FALSE(entry_empty(e));
}

}  // namespace
}  // namespace kelvorn::field

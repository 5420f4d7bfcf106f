/*
 * Reads commands written as JSON into typed requests and compares the values, or the exact refusal
 * text, with what is expected; `request` gives the parsed form and `refusal` the message. A
 * command comes either as an object with a `command` key or as an array that starts with its name,
 * and its fields are then read by the rules of the command table. The later tests check that table
 * itself: its counts, notification classes, mobile access and path fields. Many expected numbers
 * and lists are written out by hand, so changing the table means changing them here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "desktop/log/log_records.hpp"
#include "desktop/request.hpp"
#include "model/model.hpp"
#include "operating/operating.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// `value` throws for an unknown name, so a misspelt command stops the test instead of giving a
// wrong index.
std::size_t index_of(std::string_view name) { return command_index(name).value(); }

TEST(RequestReader, EnvelopeRefusalsHaveTheStandardTexts) {
    struct Case {
        const char* input;
        const char* message;
    };
    // The order of the checks shows in the texts. `rows` without `limit` reports the missing
    // field, but with `zzz` added the unknown field is reported first although `limit` is still
    // missing. The log filter's fields stand directly in `rows`, so a nested `filter` is unknown
    // there, while `statistics` takes one. A field with a default may be left out but not given as
    // null. For arrays the tag is not counted: ["snapshot", 1] has length 1.
    const Case cases[] = {
        {R"("snapshot")", R"(invalid type: string "snapshot", expected internally tagged enum Request)"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Request"},
        {"{}", "missing field `command`"},
        {"[]", "missing field `command`"},
        {R"({"command": 5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"command": null})", "invalid type: null, expected variant identifier"},
        {R"({"command": {"snapshot": null}})", "invalid type: map, expected variant identifier"},
        {R"([{"snapshot": null}])", "invalid type: map, expected variant identifier"},
        {R"(["snapshot", 1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"command": "lookup", "call": "SP1ABC", "extra": 1})", "unknown field `extra`, expected `call`"},
        {R"({"command": "rows", "page": "active", "sort": "time"})", "missing field `limit`"},
        {R"({"command": "rows", "page": "active", "sort": "time", "zzz": 1})",
         "unknown field `zzz`, expected one of `page`, `query`, `sort`, `descending`, `offset`, `limit`, "
         "`only_new`, `unconfirmed`, `confirmed`, `bands`, `modes`, `activities`, `grid`, `ids`, `day`"},
        {R"({"command": "rows", "page": "active", "sort": "time", "limit": 5, "filter": {}})",
         "unknown field `filter`, expected one of `page`, `query`, `sort`, `descending`, `offset`, `limit`, "
         "`only_new`, `unconfirmed`, `confirmed`, `bands`, `modes`, `activities`, `grid`, `ids`, `day`"},
        {R"({"command": "statistics", "filter": null})", "invalid type: null, expected struct LogFilter"},
        {R"({"command": "statistics", "filter": {"query": null}})", "invalid type: null, expected a string"},
        {R"({"command": "mark_confirmation", "selection": {"ids": []}, "channels": [], "date": "2024-05-01",
             "via": "post"})",
         "unknown variant `post`, expected `bureau` or `direct`"},
        {R"({"command": "mark_confirmation", "selection": {"ids": []}, "channels": [], "date": "d",
             "dry_run": null})",
         "invalid type: null, expected a boolean"},
        {R"({"command": "contact_history", "call": "SP1ABC", "band": null})", "invalid type: null, expected a string"},
        {R"({"command": "rows", "page": "nowhere", "sort": "time", "limit": 5})",
         "unknown variant `nowhere`, expected one of `active`, `trash`, `conflicts`"},
        {R"({"command": "cabrillo", "contest": "SP-DX", "start": "x", "options": null})",
         "invalid type: null, expected struct Options"},
        {R"({"command": "set_sync_preferences"})", "missing field `preferences`"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.input), c.message) << c.input;
}

TEST(RequestReader, UnknownCommandListsEveryNameInOrder) {
    // The capital letter is the whole mistake: command names are matched exactly.
    const std::string message = refusal(R"({"command": "Snapshot"})");
    // `rfind` from position 0 can match at the start alone, so this is a prefix test. On failure
    // it stops here and prints the message.
    ASSERT_EQ(message.rfind("unknown variant `Snapshot`, expected one of `snapshot`, `qrz_accounts`, ", 0), 0u)
        << message;
    EXPECT_TRUE(message.ends_with(", `check_backup`, `find_backups`")) << message;
    // Each name stands between two backticks: the refused one and 139 commands make 2 * 140 = 280.
    // The number is written out, so a new command has to be counted here.
    EXPECT_EQ(std::count(message.begin(), message.end(), '`'), 2 * (1 + 139));
}

TEST(RequestReader, TagAndUnitCommands) {
    EXPECT_EQ(request(R"({"command": "snapshot"})").index(), 0u);
    // The array form with nothing after the tag suits a command without fields.
    EXPECT_EQ(request(R"(["snapshot"])").index(), 0u);
    // A unit command ignores further keys, wherever "command" stands.
    EXPECT_EQ(request(R"({"logbook": 1, "command": "snapshot"})").index(), 0u);
    EXPECT_EQ(request(R"({"command": "empty_trash", "force": true})").name(), "empty_trash");
    // Of two tags the last counts.
    EXPECT_EQ(request(R"({"command": "rows", "command": "snapshot"})").name(), "snapshot");
    // The last repeat of a field wins.
    EXPECT_EQ(request(R"({"command": "rows", "page": "active", "sort": "time", "limit": 10, "limit": 20})")
                  .get<std::uint64_t>("limit"),
              20u);
}

TEST(RequestReader, FieldsHoldTheirTypedValues) {
    // The fields not given here, `offset`, `descending` and `ids`, are read below as 0, false and
    // empty.
    Request rows = request(R"({"command": "rows", "page": "trash", "sort": "call", "limit": 50})");
    EXPECT_EQ(rows.get<LogPage>("page"), LogPage::trash);
    EXPECT_EQ(rows.get<SortBy>("sort"), SortBy::call);
    // The type asked for must be exactly the one the field holds, hence the explicit 64-bit type
    // for a plain number.
    EXPECT_EQ(rows.get<std::uint64_t>("limit"), 50u);
    EXPECT_EQ(rows.get<std::uint64_t>("offset"), 0u);
    EXPECT_FALSE(rows.get<bool>("descending"));
    EXPECT_TRUE(rows.get<std::vector<base::Uuid>>("ids").empty());

    // An optional field: absent and null both read as none.
    EXPECT_FALSE(request(R"({"command": "adif_file_name"})").has("count"));
    // For this optional field null is accepted, unlike the null for defaulted fields, which the
    // envelope cases refuse.
    EXPECT_FALSE(request(R"({"command": "adif_file_name", "count": null})").maybe<std::uint64_t>("count"));
    EXPECT_EQ(request(R"({"command": "adif_file_name", "count": 7})").maybe<std::uint64_t>("count"), 7u);
    // A count takes whole numbers from 0 up. The negative number is refused for its value and the
    // fraction for its type, so the two texts differ.
    const std::pair<const char*, const char*> bad_counts[] = {
        {R"({"command": "adif_file_name", "count": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"command": "adif_file_name", "count": 2.5})", "invalid type: floating point `2.5`, expected u64"},
    };
    for (const auto& [text, message] : bad_counts) EXPECT_EQ(refusal(text), message) << text;

    // Defaulted records take their default; {} is the filter that keeps everything.
    EXPECT_EQ(request(R"({"command": "statistics"})").get<LogFilter>("filter"), LogFilter{});

    // An id may be written in capitals; it is held as a value and printed in lower case.
    Request id_case = request(R"({"command": "history", "id": "67E55044-10B1-426F-9247-BB680E5FE0C8"})");
    EXPECT_EQ(id_case.get<base::Uuid>("id").to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");

    Request lookup = request(R"({"command": "set_lookup", "provider": "ham_qth", "username": "u", "password": "p"})");
    EXPECT_EQ(lookup.get<Secret>("password").view(), "p");
    EXPECT_FALSE(lookup.get<bool>("verify"));
    // A secret is read whole, escapes included, and refused like any text.
    Request kit = request(R"({"command": "export_recovery", "path": "/k.json", "passphrase": "a\u0142 \"b\"\u0000c"})");
    // The length is given because the text holds a zero byte, where a plain literal would end. It
    // counts bytes: 1 for a, 2 for the escaped letter in UTF-8, 1 for the blank, 3 for the quoted
    // b, 1 for the zero and 1 for c, which makes 9.
    EXPECT_EQ(kit.get<Secret>("passphrase").view(), std::string_view("a\xc5\x82 \"b\"\0c", 9));
    EXPECT_EQ(refusal(R"({"command": "export_recovery", "path": "/k.json", "passphrase": 5})"),
              "invalid type: integer `5`, expected a string");

    // A nested record keeps its own strict reader.
    EXPECT_EQ(refusal(R"({"command": "save", "qso": {}, "expected_heads": [], "restore": false})"),
              "missing field `station_callsign`");
    // A complete contact, since the nested reader insists on its required fields. The null id
    // reads as absent.
    Request save = request(R"({"command": "save", "id": null, "qso": {"station_callsign": "SP1ABC", "call": "DL2XYZ",
        "operator": "SP1ABC", "start_utc": "2024-05-01T12:00:00Z", "band": "20m", "mode": "FT8"},
        "expected_heads": [], "restore": false})");
    EXPECT_FALSE(save.has("id"));
    EXPECT_EQ(save.get<model::Qso>("qso").call, "DL2XYZ");

    // Asking for another type than the field holds is a programming error.
    try {
        (void)rows.get<std::string>("limit");
        // FAIL returns from the test and throws nothing, so it cannot end up in the handler below.
        FAIL() << "a wrong type was handed out";
    } catch (const Error& e) {
        // The marker sets this apart from a refusal of the user's input.
        EXPECT_EQ(e.marker(), "internal");
    }
}

TEST(RequestReader, ArrayFormCountsElements) {
    struct Case {
        const char* record;
        std::size_t fields;
    };
    // The counts other parts of the system quote for these records.
    const Case cases[] = {{"SetQrz", 2},       {"ClearQrz", 1},       {"QrzConfirm", 2}, {"QrzSendMissing", 1},
                          {"QrzTrashSpares", 1}, {"SetEqsl", 3},     {"ClearEqsl", 1},  {"SetLotw", 2},
                          {"ClearLotw", 1},    {"SetTqsl", 1},        {"LotwSend", 2},   {"Review", 1},
                          {"Lookup", 1},       {"SetLookup", 4}};
    for (const Case& c : cases) {
        // COMMAND_COUNT lies one past the last index and so means not found.
        std::size_t index = COMMAND_COUNT;
        // The search goes by the record name, because the command's own name is what the text
        // below needs and is not in the case.
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i)
            if (record_name(i) == std::string("Request::") + c.record) index = i;
        // Stops before the table is indexed with a value outside it.
        ASSERT_LT(index, COMMAND_COUNT) << c.record;
        EXPECT_EQ(commands()[index].fields.size(), c.fields) << c.record;
        // Just the tag, so the reader sees zero elements. Each of these records has at least one
        // required field and must refuse.
        const std::string text = std::string(R"([")") + std::string(commands()[index].name) + R"("])";
        // The text quotes the full number of fields, defaulted ones included: SetLookup says 4
        // although three values are enough. A single field takes the singular.
        EXPECT_EQ(refusal(text), "invalid length 0, expected struct variant Request::" + std::string(c.record) +
                                     " with " + std::to_string(c.fields) + (c.fields == 1 ? " element" : " elements"));
    }
    // Too many elements are worded differently from too few: here the text speaks of a sequence
    // and does not name the record.
    EXPECT_EQ(refusal(R"(["lookup", "A", "B"])"), "invalid length 2, expected 1 element in sequence");
    // Three values for four fields: the last one, `verify`, has a default and may be missing from
    // the end.
    Request set_lookup = request(R"(["set_lookup", "qrz", "u", "p"])");
    EXPECT_FALSE(set_lookup.get<bool>("verify"));
    EXPECT_EQ(set_lookup.get<store::LookupProvider>("provider"), store::LookupProvider::qrz);
    // Fields with a default may be left off the end.
    EXPECT_EQ(request(R"(["rows", "active", "", "time", false, 0, 25])").get<std::uint64_t>("limit"), 25u);
    // An optional field without a default may not: it is given, if only as null.
    EXPECT_EQ(refusal(R"(["restore_recovery", "k", "p", "n"])"),
              "invalid length 3, expected struct variant Request::RestoreRecovery with 4 elements");
    // With the null in place the length is right, and the field still reads as absent.
    EXPECT_FALSE(request(R"(["restore_recovery", "k", "p", "n", null])").has("backup"));
    // Again the full count: `listener` is one of the 4 although the next request does without it.
    EXPECT_EQ(refusal(R"(["init", "Op"])"), "invalid length 1, expected struct variant Request::Init with 4 elements");
    Request init = request(R"(["init", "Op", false, null])");
    EXPECT_FALSE(init.get<bool>("listener")) << "listener defaults to false";
    // In the object form the optional third field may simply be left out, while the array above
    // needs a null in its place.
    EXPECT_FALSE(request(R"({"command": "init", "name": "Op", "join_device": true})").get<bool>("listener"));
}

TEST(RequestReader, SelectionAndEnumerations) {
    // Wraps one form of the selection in a command that is otherwise complete, so the refusal can
    // come from the selection alone.
    auto selection = [](std::string_view form) {
        return refusal(std::string(R"({"command": "trash_contacts", "selection": )") + std::string(form) + "}");
    };
    // A selection is a map with exactly one key naming its kind, so none and two are refused with
    // the same text.
    EXPECT_EQ(selection("{}"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(selection(R"({"ids": [], "filter": {}})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(selection(R"({"all": true})"), "unknown variant `all`, expected `ids` or `filter`");
    EXPECT_EQ(selection(R"("ids")"), R"(invalid type: string "ids", expected enum Selection)");
    // The list shows the filter's own fields, without the paging and sorting ones that `rows` adds
    // to them.
    EXPECT_EQ(selection(R"({"filter": {"colour": "red"}})"),
              "unknown field `colour`, expected one of `query`, `only_new`, `unconfirmed`, `confirmed`, `bands`, "
              "`modes`, `activities`, `grid`, `ids`, `day`");
    EXPECT_EQ(selection(R"({"filter": {"query": null}})"), "invalid type: null, expected a string");
    // An id inside the list is parsed while the request is read, so a bad one refuses the whole
    // command before a handler sees it.
    EXPECT_EQ(selection(R"({"ids": ["not a uuid"]})"),
              "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
              "[0-9a-fA-F-], found `n` at 1");

    Request by_filter = request(R"({"command": "trash_contacts", "selection": {"filter": {"day": "2024-05"}}})");
    // The kind is asserted first because `filter` is then read from the selection.
    ASSERT_FALSE(by_filter.get<Selection>("selection").by_ids());
    // The day is kept as the text given; a month alone is accepted.
    EXPECT_EQ(by_filter.get<Selection>("selection").filter().day, "2024-05");

    // A variant without data may be a plain string or a map from its name to null. Both spellings
    // give the same value, and a channel named twice stays twice and in order.
    Request marks = request(R"({"command": "mark_confirmation", "selection": {"ids": []},
        "channels": ["lotw", "lotw", {"eqsl": null}], "date": "2024-05-01", "via": {"direct": null}})");
    EXPECT_EQ(marks.get<std::vector<Channel>>("channels"),
              (std::vector<Channel>{Channel::lotw, Channel::lotw, Channel::eqsl}));
    EXPECT_EQ(marks.maybe<CardVia>("via"), CardVia::direct);
    EXPECT_FALSE(marks.get<bool>("dry_run"));
    EXPECT_EQ(refusal(R"({"command": "mark_confirmation", "selection": {"ids": []}, "channels": [],
        "date": "d", "via": 1})"),
              "invalid type: integer `1`, expected string or map");

    Request spots = request(R"({"command": "spot_marks", "spots": [{"call": "SP1ABC"}]})");
    // A reference into the request, which therefore has to outlive it.
    const auto& probes = spots.get<std::vector<SpotProbe>>("spots");
    // Asserted so that the access to the first element below cannot run past an empty list.
    ASSERT_EQ(probes.size(), 1u);
    // Only `call` is required of a spot; the other members take empty values.
    EXPECT_EQ(probes[0], (SpotProbe{"SP1ABC", "", "", std::nullopt, {}}));
    EXPECT_EQ(refusal(R"({"command": "spot_marks", "spots": [{"call": "A", "references": [{"program": "POTA"}]}]})"),
              "missing field `code`");
    // `own` must be given even if it is empty, as `references` is here.
    EXPECT_EQ(refusal(R"({"command": "reference_marks", "references": []})"), "missing field `own`");
    EXPECT_EQ(refusal(R"({"command": "reference_marks", "references": [], "own": [], "draft": {"x": 1}})"),
              "unknown field `x`, expected one of `call`, `band`, `mode`, `gridsquare`, `dxcc`, `cqz`, `state`, "
              "`fields`");
}

TEST(CommandTable, ShapeAndClasses) {
    const auto& table = commands();
    std::size_t units = 0, snapshots = 0, pass = 0, check = 0;
    std::set<std::string_view> never, dry_run, logged;
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
        const CommandSpec& c = table[i];
        // Looking up each name must lead back to its own position. This also rules out two
        // commands of one name, as the lookup could return just one of the two places.
        EXPECT_EQ(command_index(c.name), i);
        units += c.unit;
        // A command counts as a unit exactly when it has no fields. The array form depends on this
        // for its length check.
        EXPECT_EQ(c.unit, c.fields.empty()) << c.name;
        snapshots += c.answer == Answer::snapshot;
        pass += c.mobile == Mobile::pass;
        check += c.mobile == Mobile::pass_then_check;
        if (c.notify == Notify::never) never.insert(c.name);
        if (c.notify == Notify::unless_dry_run) dry_run.insert(c.name);
        if (c.notify == Notify::log_entry) logged.insert(c.name);
        EXPECT_FALSE(c.capability.empty()) << c.name;
        // The mobile entry bypasses the shell's gate: no path may reach it.
        if (c.mobile != Mobile::refused) {
            // Pass and pass_then_check are both covered, since the condition takes in everything
            // that is not refused.
            for (const FieldSpec& f : c.fields) EXPECT_FALSE(f.path) << c.name << "." << f.name;
        }
    }
    // 29 commands without fields and 110 with them make the 139 counted in the unknown-command
    // text.
    EXPECT_EQ(units, 29u);
    EXPECT_EQ(COMMAND_COUNT - units, 110u);
    EXPECT_EQ(snapshots, 57u);
    EXPECT_EQ(pass, 13u);
    EXPECT_EQ(check, 2u);
    // Commands that send no change signal. One that alters the logbook must not be listed here, or
    // views would not learn of the change.
    const std::set<std::string_view> never_listed{
        "snapshot",        "qrz_accounts",      "eqsl_accounts",  "eqsl_waiting",    "lotw_accounts",
        "qrz_waiting",     "lotw_sending",      "reviews",        "review",          "hamlib_models",
        "serial_ports",    "rig_test",          "rig_identify",   "rotor_identify",  "check_update",
        "history",         "peers",             "vocabulary",     "contact_history", "log_stats",
        "reference_marks", "spot_marks",        "find_pairing",   "lookup",          "programs",
        "sign_program",    "preview_program",   "evaluate_program", "completion_entries", "map_rows",
        "published_programs", "callsign_survey", "contest_sessions", "cabrillo",     "rows",
        "statistics",      "stopped_writes"};
    // A set drops repeats silently, so the size check catches a name typed twice in the list
    // above.
    EXPECT_EQ(never_listed.size(), 37u);
    EXPECT_EQ(never, never_listed);
    // These two signal a change unless the request is a dry run, which leaves nothing to refresh.
    EXPECT_EQ(dry_run, (std::set<std::string_view>{"mark_confirmation", "assign_activity"}));
    EXPECT_EQ(logged, (std::set<std::string_view>{"log_entry"}));

    // The record name is the command name with the underscores removed and each part capitalised,
    // behind the `Request::` prefix.
    EXPECT_EQ(record_name(index_of("set_lookup")), "Request::SetLookup");
    EXPECT_EQ(record_name(index_of("log_entry")), "Request::LogEntry");

    // The fields the shell's gate replaces or refuses.
    std::set<std::string> paths;
    // Joined as command.field, because the same field name, such as `path`, occurs in several
    // commands.
    for (const CommandSpec& c : table)
        for (const FieldSpec& f : c.fields)
            if (f.path) paths.insert(std::string(c.name) + "." + std::string(f.name));
    // Compared as a whole set, so a field that gains or loses the path flag fails here. The list
    // includes a program as well as files and folders.
    EXPECT_EQ(paths, (std::set<std::string>{"import_adif.path", "set_tqsl.path", "inspect_recovery.path",
                                            "restore_recovery.path", "restore_recovery.backup",
                                            "set_backup_folder.folder", "find_backups.folder", "export_qsl.path",
                                            "export_qsl_folder.directory", "publish_export.directory",
                                            "export_recovery.path", "export_adif.path", "cabrillo.path",
                                            "hamlib_folder.program"}));
}

TEST(CommandTable, BuiltHandlersNameOnlyCommands) {
    // Building the real handlers goes through the same check of names, so a misspelt one would
    // throw here.
    EXPECT_NO_THROW((void)built_handlers());
    Handlers h;
    EXPECT_THROW(h.set("no_such_command", {}), Error);
    // `snapshot` is a command of the table, yet this call is refused too.
    EXPECT_THROW(h.set("snapshot", {}), Error);
}

}  // namespace
}  // namespace kelvorn::desktop::test

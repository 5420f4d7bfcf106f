// The JSON forms of the export records: the rule source and the selection
// (strict: unknown keys refused), and the manifest with its lists and the
// stored preview (every key required, unknown keys skipped at every level, so
// a preview kept by a newer program still reads).
#include <array>

#include "base/error.hpp"
#include "export/canonical.hpp"
#include "export/export.hpp"
#include "json/uuid.hpp"

namespace kelvorn::export_ {

namespace {

// The position in this list is the kind's number everywhere below: 0 is yaml and 1 is signed.
// keys_of, the array form and read_member all test that number, so reordering the names would swap
// the two meanings.
constexpr std::array<std::string_view, 2> KINDS{"yaml", "signed"};
constexpr std::array<std::string_view, 1> YAML_KEYS{"text"};
// The order matters here too: judge returns a key's position in this list, and read_member takes
// position 0 as the pack and position 1 as the publisher.
constexpr std::array<std::string_view, 2> SIGNED_KEYS{"pack", "publisher"};
constexpr std::string_view SOURCE_EXPECTED = "internally tagged enum RuleSource";
constexpr std::string_view YAML_EXPECTED = "struct variant RuleSource::Yaml";
constexpr std::string_view SIGNED_EXPECTED = "struct variant RuleSource::Signed";

// The elements are kept in the order they arrive, repeats included; nothing here sorts or merges
// them.
std::vector<std::string> read_texts(json::Input& in) {
    std::vector<std::string> out;
    json::read_list(in, [&] { out.push_back(in.read_string()); });
    return out;
}

std::vector<base::Uuid> read_uuids(json::Input& in) {
    std::vector<base::Uuid> out;
    json::read_list(in, [&] { out.push_back(json::read_uuid(in)); });
    return out;
}

void write_texts(json::Writer& w, std::span<const std::string> texts) {
    w.begin_array();
    for (const std::string& t : texts) w.string(t);
    w.end_array();
}

void write_uuids(json::Writer& w, std::span<const base::Uuid> ids) {
    w.begin_array();
    for (const base::Uuid& id : ids) json::write_uuid(w, id);
    w.end_array();
}

// The tag's value. A tree takes a non-negative integer as the variant's index;
// JSON text names the variant only ("variant identifier" for a number).
std::size_t read_kind(json::Input& in) {
    // The same function serves JSON text and an already parsed tree. What kind of reader came in
    // decides whether a number may stand for a name.
    const bool tree = dynamic_cast<json::TreeInput*>(&in) != nullptr;
    json::Value v = in.read_value();
    if (v.is_integer()) {
        if (!tree) in.fail(json::msg::invalid_type(json::msg::unexpected(v), "variant identifier"));
        // The is_u64 test comes first, so as_u64 is asked only of a value that fits it. In a tree,
        // 1 gives signed, while 2 is past the end of KINDS and is refused.
        if (!v.is_u64() || v.as_u64() >= KINDS.size())
            in.fail(json::msg::invalid_value(json::msg::unexpected(v), "variant index 0 <= i < 2"));
        return static_cast<std::size_t>(v.as_u64());
    }
    // From JSON text, null, a boolean, an array or a fraction stops here with the short message.
    // From a tree they go on to read_enum, which words its own refusal.
    if (!tree && !v.is_string() && !v.is_object()) in.fail("expected value");
    // The enumeration's own forms (a name, or {name: null}) and their messages.
    try {
        // The value has already been taken from the caller's reader, so a temporary tree reader
        // over it applies the enumeration's rules. An error raised there is caught and raised
        // again through the caller's reader, carrying over only its message.
        json::TreeInput t(v);
        return t.read_enum(KINDS);
    } catch (const Error& e) {
        in.fail(e.message());
    }
    return 0;  // not reached: fail throws
}

// A plain string in the first place of the array form; a tree also takes the index.
std::size_t read_plain_kind(json::Input& in) {
    // A tree goes through read_kind, and so also gets the {name: null} form. JSON text in this
    // place takes a string and nothing else.
    if (dynamic_cast<json::TreeInput*>(&in) != nullptr) return read_kind(in);
    std::string name = in.read_string("variant identifier");
    for (std::size_t i = 0; i < KINDS.size(); ++i)
        if (KINDS[i] == name) return i;
    in.fail(json::msg::unknown_variant(name, KINDS));
    return 0;  // not reached: fail throws
}

// Any kind but 0 gets the signed keys, so callers must pass a number that read_kind or
// read_plain_kind returned. The span points at a constant array and stays valid after the call.
std::span<const std::string_view> keys_of(std::size_t kind) {
    if (kind == 0) return YAML_KEYS;
    return SIGNED_KEYS;
}

}  // namespace

// Reads either of two shapes. The array form is positional, [kind, text] or [kind, pack,
// publisher]. The object form takes its members in any order, so the tag may come after the
// members whose meaning depends on it.
RuleSource RuleSource::read(json::Input& in) {
    if (in.begin_struct(SOURCE_EXPECTED) == json::Input::Form::array) {
        if (!in.next_element()) in.fail_record(json::msg::missing_field("kind"));
        const std::size_t kind = read_plain_kind(in);
        // The lengths in these messages leave the tag out: yaml expects 1 element after it and
        // signed expects 2. A signed array that stops after its pack is therefore reported as
        // length 1, and one that holds only the tag as length 0.
        const std::string expected =
            json::msg::struct_with(kind == 0 ? YAML_EXPECTED : SIGNED_EXPECTED, kind == 0 ? 1 : 2);
        if (!in.next_element()) in.fail_record(json::msg::invalid_length(0, expected));
        RuleSource out;
        if (kind == 0) {
            out = RuleSource::yaml(in.read_string());
        } else {
            // The pack is read into a local first, because next_element has to step to the
            // publisher between the two reads.
            crypto::Signed<rules::RulePack> pack = crypto::Signed<rules::RulePack>::read(in);
            if (!in.next_element()) in.fail_record(json::msg::invalid_length(1, expected));
            out = RuleSource::signed_pack(std::move(pack), in.read_string());
        }
        in.end_seq();
        return out;
    }

    // Empty until the tag has been met. This is the loop's state: while it is empty, members are
    // put aside; once it is set, they are read straight into their places.
    std::optional<std::size_t> kind;
    // Members met before the tag, held as trees until the tag says what they are.
    std::vector<std::pair<std::string, json::Value>> held;
    // Optionals tell a member that was given as an empty string from one that was not given at
    // all. Both the duplicate check and the missing-field check rest on that.
    std::optional<std::string> text, publisher;
    std::optional<crypto::Signed<rules::RulePack>> pack;

    // Decides whether a key belongs to kind k and has not been read yet, and returns its position
    // for read_member. With kind signed, the key "text" matches neither name and is refused as
    // unknown; a second "pack" is refused as a duplicate.
    auto judge = [&](json::Input& src, std::size_t k, const std::string& key) -> std::size_t {
        const std::span<const std::string_view> names = keys_of(k);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != key) continue;
            const bool seen = k == 0 ? text.has_value() : (i == 0 ? pack.has_value() : publisher.has_value());
            if (seen) src.fail_record(json::msg::duplicate_field(key));
            return i;
        }
        src.fail_record(json::msg::unknown_field(key, names));
        return 0;  // not reached: fail_record throws
    };
    // Position i must come from judge for the same k. Filling the optional is also what marks the
    // member as seen for the next call of judge.
    auto read_member = [&](json::Input& src, std::size_t k, std::size_t i) {
        if (k == 0)
            text = src.read_string();
        else if (i == 0)
            pack = crypto::Signed<rules::RulePack>::read(src);
        else
            publisher = src.read_string();
    };

    std::string key;
    while (in.next_key(key)) {
        if (key == "kind") {
            // A second tag is refused even when it repeats the same value, so the kind cannot
            // change once members have been read under it.
            if (kind) in.fail_record(json::msg::duplicate_field("kind"));
            kind = read_kind(in);
            // The held members are judged first (an unknown key before a missing
            // one), then read as buffered content through this reader.
            for (const auto& [name, value] : held) {
                // Each held member is judged and read before the next one is judged. For {"text":
                // "a", "kind": "yaml"}, text is held, the tag sets kind 0, judge returns position
                // 0, and the held "a" is then read into text.
                const std::size_t i = judge(in, *kind, name);
                // The value lands in the captured optionals; the 0 returned carries nothing.
                json::read_held(in, value, [&](json::Input& content) {
                    read_member(content, *kind, i);
                    return 0;
                });
            }
            // From here on the optionals keep track of what was seen, and nothing is added to this
            // list again. Clearing it drops the buffered trees before the remaining members are
            // read.
            held.clear();
            continue;
        }
        if (!kind) {
            // Before the tag is known, judge cannot be used, so repeats are found by comparing
            // names. A key given twice is thus reported as a duplicate even if the tag would later
            // have made it unknown.
            for (const auto& [name, value] : held)
                if (name == key) in.fail_record(json::msg::duplicate_field(key));
            held.emplace_back(key, in.read_value());
            continue;
        }
        // The call to judge is an argument, so it finishes before read_member starts: a wrong or
        // repeated key is refused before its value is read.
        read_member(in, *kind, judge(in, *kind, key));
    }
    // An object without a tag is refused only after its last member, since the tag could have come
    // at any point. Whatever was held is then dropped without being judged.
    if (!kind) in.fail_record(json::msg::missing_field("kind"));
    if (*kind == 0) {
        if (!text) in.fail_record(json::msg::missing_field("text"));
        in.end_map();
        return RuleSource::yaml(std::move(*text));
    }
    // When both members are missing, the pack is the one reported.
    if (!pack) in.fail_record(json::msg::missing_field("pack"));
    if (!publisher) in.fail_record(json::msg::missing_field("publisher"));
    in.end_map();
    return RuleSource::signed_pack(std::move(*pack), std::move(*publisher));
}

// The tag is written first, so reading this output back never has to hold a member as a tree.
void RuleSource::write(json::Writer& w) const {
    w.begin_object();
    if (const Yaml* y = std::get_if<Yaml>(&value)) {
        w.member("kind", "yaml");
        w.member("text", y->text);
    } else {
        // std::get throws if the variant holds something else, so an alternative added later fails
        // here instead of being written as signed.
        const Signed& s = std::get<Signed>(value);
        w.member("kind", "signed");
        w.key("pack");
        s.pack.write(w);
        w.member("publisher", s.publisher);
    }
    w.end_object();
}

// ---- selection -------------------------------------------------------------------

namespace {
// A row's position is the number that read_record hands to the callback, so these rows and the
// cases in Selection::read must change together. The same holds for each table of fields below.
constexpr json::FieldRule SELECTION_FIELDS[] = {
    {"station_callsign", false, true}, {"activity_ids", false, true}, {"qso_ids", false, true}, {"filter", false, true}};
constexpr json::RecordShape SELECTION_SHAPE{"struct Selection", SELECTION_FIELDS};
}  // namespace

Selection Selection::read(json::Input& in) {
    Selection s;
    json::read_record(in, SELECTION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(s.station_callsign, "a string"); break;
            case 1: s.activity_ids = read_texts(in); break;
            case 2:
                // Null and an empty list stay distinct: null leaves the optional empty, while []
                // gives a list with no ids. write keeps the difference, so a selection comes back
                // from the stored preview as it was.
                if (in.take_null())
                    s.qso_ids.reset();
                else
                    s.qso_ids = read_uuids(in);
                break;
            default: s.filter = rules::Filter::read(in); break;
        }
    });
    return s;
}

void Selection::write(json::Writer& w) const {
    w.begin_object();
    w.member("station_callsign", station_callsign);
    w.key("activity_ids");
    write_texts(w, activity_ids);
    w.key("qso_ids");
    // An absent list is written as null rather than left out, so the key is present in the output
    // either way.
    if (qso_ids)
        write_uuids(w, *qso_ids);
    else
        w.null();
    w.key("filter");
    filter.write(w);
    w.end_object();
}

// ---- manifest and preview --------------------------------------------------------

namespace {
constexpr json::FieldRule SOURCE_FIELDS[] = {{"id", true}, {"heads", true}, {"qso_digest", true}};
// The last true is what Selection's shape lacks: it goes with skipping unknown keys, where a
// selection refuses them.
constexpr json::RecordShape SOURCE_SHAPE{"struct SourceRecord", SOURCE_FIELDS, true};
constexpr json::FieldRule FILE_FIELDS[] = {
    {"name", true}, {"group", true}, {"records", true}, {"digest", true}, {"source_ids", true}};
constexpr json::RecordShape FILE_SHAPE{"struct ExportFile", FILE_FIELDS, true};
constexpr json::FieldRule ISSUE_FIELDS[] = {{"id", true}, {"call", true}, {"reason", true}};
constexpr json::RecordShape ISSUE_SHAPE{"struct ExportIssue", ISSUE_FIELDS, true};
// Sixteen rows, numbered 0 to 15 from left to right and top to bottom: input_digest is 10 and
// ready is 15. A field put in the middle shifts every later case in Manifest::read, so both places
// have to be edited at once.
constexpr json::FieldRule MANIFEST_FIELDS[] = {
    {"format", true},  {"id", true},       {"collection", true},   {"created_at", true},
    {"engine", true},  {"rule_digest", true}, {"rule_source_digest", true}, {"trust", true},
    {"recipe", true},  {"selection", true}, {"input_digest", true}, {"sources", true},
    {"files", true},   {"issues", true},   {"excluded", true},     {"ready", true}};
constexpr json::RecordShape MANIFEST_SHAPE{"struct Manifest", MANIFEST_FIELDS, true};
constexpr json::FieldRule PREPARED_FIELDS[] = {{"manifest", true}, {"rule", true}, {"contents", true}};
constexpr json::RecordShape PREPARED_SHAPE{"struct PreparedExport", PREPARED_FIELDS, true};

std::string text_of(json::Input& in) { return in.read_string(); }

template <class T>
std::vector<T> read_records(json::Input& in) {
    std::vector<T> out;
    json::read_list(in, [&] { out.push_back(T::read(in)); });
    return out;
}

// Callers name T themselves, because the compiler cannot deduce it when a vector is passed where a
// span is expected.
template <class T>
void write_records(json::Writer& w, std::span<const T> items) {
    w.begin_array();
    for (const T& item : items) item.write(w);
    w.end_array();
}
}  // namespace

SourceRecord SourceRecord::read(json::Input& in) {
    SourceRecord r;
    json::read_record(in, SOURCE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: r.id = json::read_uuid(in); break;
            case 1: r.heads = read_texts(in); break;
            // The default case stands for the last row of the table. A row added after it would
            // fall in here as well and overwrite this field unless it gets its own case.
            default: r.qso_digest = text_of(in); break;
        }
    });
    return r;
}

void SourceRecord::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    w.key("heads");
    write_texts(w, heads);
    w.member("qso_digest", qso_digest);
    w.end_object();
}

ExportFile ExportFile::read(json::Input& in) {
    ExportFile f;
    json::read_record(in, FILE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: f.name = text_of(in); break;
            case 1: f.group = read_texts(in); break;
            // The whole unsigned 64-bit range is accepted, matching the u64 that write puts out,
            // so no count it writes is refused on the way back.
            case 2: f.records = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 3: f.digest = text_of(in); break;
            default: f.source_ids = read_uuids(in); break;
        }
    });
    return f;
}

void ExportFile::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    w.key("group");
    write_texts(w, group);
    w.key("records");
    w.u64(records);
    w.member("digest", digest);
    w.key("source_ids");
    write_uuids(w, source_ids);
    w.end_object();
}

ExportIssue ExportIssue::read(json::Input& in) {
    ExportIssue e;
    json::read_record(in, ISSUE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: e.id = json::read_uuid(in); break;
            case 1: e.call = text_of(in); break;
            default: e.reason = text_of(in); break;
        }
    });
    return e;
}

void ExportIssue::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    w.member("call", call);
    w.member("reason", reason);
    w.end_object();
}

// The nested readers work on the same input, one after another, and each takes exactly its own
// value. The selection inside stays strict about its keys although the manifest around it is not.
Manifest Manifest::read(json::Input& in) {
    Manifest m;
    json::read_record(in, MANIFEST_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: m.format = text_of(in); break;
            case 1: m.id = json::read_uuid(in); break;
            case 2: m.collection = json::read_uuid(in); break;
            case 3: m.created_at = text_of(in); break;
            case 4: m.engine = text_of(in); break;
            case 5: m.rule_digest = text_of(in); break;
            case 6: m.rule_source_digest = text_of(in); break;
            case 7: m.trust = text_of(in); break;
            case 8: m.recipe = text_of(in); break;
            case 9: m.selection = Selection::read(in); break;
            case 10: m.input_digest = text_of(in); break;
            case 11: m.sources = read_records<SourceRecord>(in); break;
            case 12: m.files = read_records<ExportFile>(in); break;
            case 13: m.issues = read_records<ExportIssue>(in); break;
            case 14: m.excluded = in.read_unsigned(UINT64_MAX, "u64"); break;
            default: m.ready = in.read_bool(); break;
        }
    });
    return m;
}

// Writes the members in the order of MANIFEST_FIELDS. Both the stored preview and the package's
// manifest.json come from here, so a change of name or form shows up in both.
void Manifest::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    json::write_uuid_member(w, "id", id);
    json::write_uuid_member(w, "collection", collection);
    w.member("created_at", created_at);
    w.member("engine", engine);
    w.member("rule_digest", rule_digest);
    w.member("rule_source_digest", rule_source_digest);
    w.member("trust", trust);
    w.member("recipe", recipe);
    w.key("selection");
    selection.write(w);
    w.member("input_digest", input_digest);
    w.key("sources");
    write_records<SourceRecord>(w, sources);
    w.key("files");
    write_records<ExportFile>(w, files);
    w.key("issues");
    write_records<ExportIssue>(w, issues);
    w.key("excluded");
    w.u64(excluded);
    w.key("ready");
    w.boolean(ready);
    w.end_object();
}

PreparedExport PreparedExport::read(json::Input& in) {
    // Held as optionals until their keys are met, since the members may come in any order.
    std::optional<Manifest> manifest;
    std::optional<RuleSource> rule;
    std::map<std::string, std::string> contents;
    json::read_record(in, PREPARED_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: manifest = Manifest::read(in); break;
            case 1: rule = RuleSource::read(in); break;
            default:
                // Starts from nothing, so the map holds only what this member lists.
                contents.clear();
                // A repeated name keeps the text given last.
                json::read_map(in, [&](const std::string& name) { contents[name] = in.read_string(); });
                break;
        }
    });
    // The optionals are dereferenced without a test. That relies on manifest and rule being marked
    // as required in PREPARED_FIELDS, so that read_record refuses a record lacking either; the
    // marks must stay.
    return PreparedExport{std::move(*manifest), std::move(*rule), std::move(contents)};
}

// preview_text runs the writer once to count bytes and once to make the text, so this must give
// the same output both times for the reserved length to fit.
void PreparedExport::write(json::Writer& w) const {
    w.begin_object();
    w.key("manifest");
    manifest.write(w);
    w.key("rule");
    rule.write(w);
    w.key("contents");
    w.begin_object();
    // The map is ordered by name, so equal contents are written in the same order whatever order
    // they were added in. publish later uses each name as a file name in the new folder.
    for (const auto& [name, text] : contents) w.member(name, text);
    w.end_object();
    w.end_object();
}

// Hashes the canonical text of the whole list. publish compares the digest of a fresh plan's files
// with that of the stored ones instead of comparing the records field by field.
std::string files_digest(std::span<const ExportFile> files) {
    std::string text;
    detail::append_canonical(text, files);
    return crypto::hash_bytes(text);
}

std::string sources_digest(std::span<const SourceRecord> sources) {
    std::string text;
    // Every source takes about this much: one growth of the text, not a dozen.
    text.reserve(2 + sources.size() * 204);
    detail::append_canonical(text, sources);
    return crypto::hash_bytes(text);
}

}  // namespace kelvorn::export_

// The readers and the one writer of each directory record, the file reader and
// the checks. The writer feeds the compact, value and canonical forms alike, so
// what the stored text leaves out is what the digest leaves out.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/core.h>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "unicode/unicode.hpp"
#include "yaml/yaml.hpp"

namespace kelvorn::catalog {

namespace {

// Rows are matched by position: read_record hands Entry::read the row number, and the switch there
// ends in default for the last row. Adding or moving a row means renumbering those cases too.
constexpr std::array<json::FieldRule, 4> ENTRY_FIELDS{{
    {"code", true, false},
    {"name", false, true},
    {"group", false, true},
    {"retired", false, true},
}};
// The first flag after the table is false for the two strict records, which refuse an unknown key;
// with true, as in SUMMARY_SHAPE, such a key is skipped. So a misspelt "retird" fails the read
// instead of leaving the entry active.
constexpr json::RecordShape ENTRY_SHAPE{"struct Entry", ENTRY_FIELDS, false, true};

constexpr std::array<json::FieldRule, 7> CATALOG_FIELDS{{
    {"format", true, false},
    {"id", true, false},
    {"name", true, false},
    {"program", true, false},
    {"version", true, false},
    {"source", false, true},
    {"entries", true, false},
}};
constexpr json::RecordShape CATALOG_SHAPE{"struct Catalog", CATALOG_FIELDS, false, true};

constexpr std::array<json::FieldRule, 10> SUMMARY_FIELDS{{
    {"digest", true, false},
    {"id", true, false},
    {"name", true, false},
    {"program", true, false},
    {"version", true, false},
    {"source", false, true},
    {"entries", true, false},
    {"retired", true, false},
    {"longest", true, false},
    {"sample", false, true},
}};
constexpr json::RecordShape SUMMARY_SHAPE{"struct Summary", SUMMARY_FIELDS, true, true};

constexpr std::array<json::FieldRule, 1> LEGACY_FIELDS{{{"catalog", true, false}}};
constexpr json::RecordShape LEGACY_SHAPE{"struct Legacy", LEGACY_FIELDS, true, true};

// At most this many bytes of name and group a valid entry carries: what the
// aliases of a valid directory can replay.
constexpr std::uint64_t ENTRY_REPLAY_MAX = 256 + 128;

}  // namespace

// Only the ends are trimmed: " sp-001 " becomes "SP-001", while a blank inside the code stays and
// makes a different code.
std::string normalized_code(std::string_view code) { return unicode::to_upper(unicode::trim(code)); }

// ---- Entry ----------------------------------------------------------------------------

Entry Entry::read(json::Input& in) {
    Entry e;
    // An absent optional key leaves the member's default, so {"code":"x"} reads as an entry with
    // empty name and group that is not retired.
    json::read_record(in, ENTRY_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(e.code, "a string"); break;
            case 1: in.read_string(e.name, "a string"); break;
            case 2: in.read_string(e.group, "a string"); break;
            default: e.retired = in.read_bool(); break;
        }
    });
    return e;
}

void Entry::write(json::Writer& w) const {
    w.begin_object();
    w.member("code", code);
    // What is left out here equals the reader's defaults, so a written entry reads back equal, and
    // a file that spells out an empty name gives the same text as one without the key.
    if (!name.empty()) w.member("name", name);
    if (!group.empty()) w.member("group", group);
    if (retired) {
        w.key("retired");
        w.boolean(true);
    }
    w.end_object();
}

// ---- Catalog --------------------------------------------------------------------------

namespace {

// `room`: entries to make room for at once, when the caller knows how many are
// written (a list that doubles as it grows holds its old and new blocks together
// beside the whole parsed file); a hint only.
Catalog read_catalog(json::Input& in, std::size_t room) {
    Catalog c;
    json::read_record(in, CATALOG_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(c.format, "a string"); break;
            case 1: in.read_string(c.id, "a string"); break;
            case 2: in.read_string(c.name, "a string"); break;
            case 3: in.read_string(c.program, "a string"); break;
            // The bound passed to the reader keeps the value within 32 bits, so the cast cannot
            // cut it.
            case 4: c.version = static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); break;
            case 5: in.read_string(c.source, "a string"); break;
            default:
                c.entries.clear();
                // One entry past the limit is enough for the checks to refuse
                // the count; the rest are passed over, never built (an alias of
                // one small entry, repeated, would otherwise build millions).
                c.entries.reserve(std::min(room, ENTRIES_MAX + 1));
                json::read_list(in, [&] {
                    // Tested before adding: with 250,000 built one more still goes in, and from
                    // 250,001 on each element is only stepped over. Skipped elements are not read
                    // as entries, so a malformed one there does not fail here.
                    if (c.entries.size() > ENTRIES_MAX)
                        in.skip_value();
                    else
                        c.entries.push_back(Entry::read(in));
                });
                break;
        }
    });
    return c;
}

// The number of elements under the first "entries" key of the document's root
// when that is a list, else 0.
std::size_t entries_written(const yaml::Document& doc) {
    const yaml::NodeId root = doc.root();
    // A document without a mapping at its root gives no hint; refusing it is left to the reader,
    // which runs next.
    if (root == yaml::no_node || doc.node(root).kind() != yaml::NodeKind::mapping) return 0;
    const std::uint32_t members = doc.node(root).size();
    yaml::NodeId key = doc.first_child(root);
    // A mapping's children are keys and values in turn, so its size counts both: three members
    // give 6, and i takes 0, 2 and 4. Written as i + 1 < members, the test also holds for an empty
    // mapping, where members - 1 would wrap around.
    for (std::uint32_t i = 0; i + 1 < members; i += 2) {
        yaml::NodeId value = doc.next_sibling(key);
        if (doc.node(key).kind() == yaml::NodeKind::scalar && doc.text(key) == "entries") {
            // With "entries: *list" the value is the alias node itself, so its target has to be
            // asked for the kind and size.
            if (doc.node(value).kind() == yaml::NodeKind::alias) value = doc.target(value);
            return doc.node(value).kind() == yaml::NodeKind::sequence ? doc.node(value).size() : 0;
        }
        key = doc.next_sibling(value);
    }
    return 0;
}

}  // namespace

// No count is known here, so the list grows as it is read. The cut after 250,001 entries still
// applies, and a caller that needs the checks has to call validate itself.
Catalog Catalog::read(json::Input& in) { return read_catalog(in, 0); }

void Catalog::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    w.member("id", id);
    w.member("name", name);
    w.member("program", program);
    w.key("version");
    w.u64(version);
    if (!source.empty()) w.member("source", source);
    w.key("entries");
    w.begin_array();
    for (const Entry& e : entries) e.write(w);
    w.end_array();
    w.end_object();
}

void Catalog::validate() const {
    if (format != FORMAT)
        throw Error(i18n::format("obsługiwany jest tylko {}", "only {} is supported", FORMAT));
    // Blank text counts as missing, but the length is in bytes of the whole text, surrounding
    // blanks included: 126 letters and 3 blanks make 129 and fail.
    const auto named = [](const std::string& text) {
        return !unicode::trim(text).empty() && text.size() <= 128;
    };
    if (!named(id))
        throw Error(i18n::text("katalog musi mieć identyfikator (do 128 znaków)",
                               "a directory must have an identifier (up to 128 characters)"));
    if (!named(name))
        throw Error(i18n::text("katalog musi mieć nazwę (do 128 znaków)",
                               "a directory must have a name (up to 128 characters)"));
    // Comparing with its own upper-casing refuses "Pga" but lets digits and signs through, as in
    // "PGA2".
    if (!named(program) || unicode::to_upper(program) != program)
        throw Error(i18n::text("program katalogu musi być nazwą wielkimi literami, np. PGA",
                               "the directory's program must be a name in capitals, e.g. PGA"));
    if (source.size() > 512)
        throw Error(i18n::text("źródło katalogu jest za długie", "the directory source is too long"));
    // The reader stops building at 250,001, so a size above the limit means "too many" and is not
    // the file's real count.
    if (entries.empty() || entries.size() > ENTRIES_MAX)
        throw Error(i18n::format("katalog musi mieć od 1 do {} pozycji", "a directory must have from 1 to {} entries",
                                 ENTRIES_MAX));
    std::set<std::string> seen;
    for (const Entry& e : entries) {
        // The limit is on the trimmed code, so blanks around a 128-byte code do not count.
        const std::string_view code = unicode::trim(e.code);
        if (code.empty() || code.size() > 128)
            throw Error(i18n::text("kod pozycji katalogu musi mieć od 1 do 128 znaków",
                                   "a directory entry code must have from 1 to 128 characters"));
        // ENTRY_REPLAY_MAX is the sum of these two limits; raising one here without the other
        // would let the alias allowance refuse a valid directory.
        if (e.name.size() > 256 || e.group.size() > 128)
            throw Error(i18n::text("nazwa lub grupa pozycji katalogu jest za długa",
                                   "a directory entry name or group is too long"));
        // The same form as normalized_code gives, so "sp-001" and " SP-001" collide. The message
        // shows the later code trimmed but in its own case.
        if (!seen.insert(unicode::to_upper(code)).second)
            throw Error(i18n::format("kod {} powtarza się w katalogu", "code {} repeats in the directory", code));
    }
}

std::set<std::string> Catalog::codes() const {
    std::set<std::string> out;
    // Codes that normalize alike merge; after validate there are none, and the set is as large as
    // the entry list.
    for (const Entry& e : entries) out.insert(normalized_code(e.code));
    return out;
}

Catalog parse(std::string_view text) {
    if (text.empty() || text.size() > FILE_MAX)
        throw Error(i18n::text("plik katalogu musi mieć od 1 B do 16 MiB", "a directory file must be from 1 B to 16 MiB"));
    Catalog c;
    try {
        const yaml::Document doc = yaml::parse(text, FILE_MAX);
        // The allowance is the text's own size plus 250,000 * 384 = 96,000,000 bytes, which bounds
        // what a small file can unfold into through aliases.
        yaml::YamlInput in(doc, text.size() + ENTRIES_MAX * ENTRY_REPLAY_MAX);
        c = read_catalog(in, entries_written(doc));
        in.finish();
    } catch (const Error& e) {
        // Only reading errors get this heading, with the reader's error kept as the cause.
        throw Error(i18n::text("nieprawidłowy plik katalogu YAML/JSON", "invalid YAML/JSON directory file"), e);
    }
    // Outside the try, so a failed check reaches the caller under its own message. The parsed
    // document is already freed by now, before validate builds its set of codes.
    c.validate();
    return c;
}

// ---- Summary and Legacy ---------------------------------------------------------------

Summary Summary::read(json::Input& in) {
    Summary s;
    json::read_record(in, SUMMARY_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(s.digest, "a string"); break;
            case 1: in.read_string(s.id, "a string"); break;
            case 2: in.read_string(s.name, "a string"); break;
            case 3: in.read_string(s.program, "a string"); break;
            case 4: s.version = static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); break;
            case 5: in.read_string(s.source, "a string"); break;
            case 6: s.entries = in.read_unsigned(UINT64_MAX, "usize"); break;
            case 7: s.retired = in.read_unsigned(UINT64_MAX, "usize"); break;
            case 8: s.longest = in.read_unsigned(UINT64_MAX, "usize"); break;
            default: in.read_string(s.sample, "a string"); break;
        }
    });
    return s;
}

void Summary::write(json::Writer& w) const {
    w.begin_object();
    w.member("digest", digest);
    w.member("id", id);
    w.member("name", name);
    w.member("program", program);
    w.key("version");
    w.u64(version);
    // Written even when empty, as is "sample", unlike in Catalog::write; the reader takes both
    // forms.
    w.member("source", source);
    w.key("entries");
    w.u64(entries);
    w.key("retired");
    w.u64(retired);
    w.key("longest");
    w.u64(longest);
    w.member("sample", sample);
    w.end_object();
}

Legacy Legacy::read(json::Input& in) {
    Legacy l;
    // With a single field the row number tells nothing. Unknown keys beside "catalog" are skipped,
    // but the directory inside is read strictly.
    json::read_record(in, LEGACY_SHAPE, [&](std::size_t) { l.catalog = Catalog::read(in); });
    return l;
}

std::string entries_key(std::string_view program) {
    // "pga" and "PGA" share the row "local_reference_catalog_v2:PGA", which is what makes a lookup
    // by program independent of case.
    return std::string(ENTRIES_PREFIX) + unicode::to_upper(program);
}

}  // namespace kelvorn::catalog

// Resolving rule sources, matching contacts, and planning a package: a pure
// function of its inputs. Views are sorted by pointer (never copied); a
// contact is copied only for a record that keeps one of several codes. What
// each view gives on its own, and the files' lines, are made on several
// threads; what depends on the order of the views is one walk in id order,
// so a failure is the one a single loop over the views would meet first.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "export/canonical.hpp"
#include "export/export.hpp"
#include "projection/parallel_map.hpp"
#include "rules/signed_pack.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::export_ {

namespace {

constexpr std::size_t SOURCE_MAX = 65536;
constexpr std::size_t PACK_MAX = 65536;
constexpr std::string_view ACTIVITY_FIELD = "APP_KELVORN_ACTIVITY_ID";
constexpr std::string_view OWN_PREFIX = "APP_KELVORN_";
// The key looked up in every contact's fields, made once: a map of std::string
// keys would build a temporary for each lookup.
const std::string& activity_key() {
    static const std::string key(ACTIVITY_FIELD);
    return key;
}
const std::string& own_prefix() {
    static const std::string prefix(OWN_PREFIX);
    return prefix;
}

// An instant, ordered to the nanosecond.
std::pair<std::int64_t, std::uint32_t> instant(std::string_view text) {
    const base::DateTime t = base::parse_rfc3339(text);
    return {t.unix_seconds, t.nanoseconds};
}

std::tm utc_tm(std::int64_t unix_seconds) {
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    if (::gmtime_r(&t, &tm) == nullptr) throw kelvorn::fault("input is out of range");
    return tm;
}

// Counts the bytes a record's JSON would take, keeping none of them. The
// compact and canonical forms differ only in the order of members, so their
// lengths are equal.
class CountingSink final : public json::ByteSink {
public:
    void write(std::string_view bytes) override { total += bytes.size(); }
    std::uint64_t total = 0;
};

template <class T>
std::uint64_t written_size(const T& record) {
    CountingSink sink;
    json::write_to(record, sink);
    return sink.total;
}

std::uint64_t escaped_size(std::string_view text) {
    thread_local std::string scratch;
    scratch.clear();
    json::append_escaped(scratch, text);
    return scratch.size();
}

// The length of what goes when `removed` of an object's or array's `count`
// members, together `bytes` long, are left out: the members and as many of the
// commas between members.
std::uint64_t members_gone(std::uint64_t bytes, std::size_t removed, std::size_t count) {
    return removed == 0 ? 0 : bytes + std::min(removed, count - 1);
}

// The JSON length of a record copy, from the length of the contact it was made
// of: the contact less its own fields and, with `code`, less its other local
// codes of `program`. Counting what goes spares writing the copy out again.
std::uint64_t copy_size(const model::Qso& contact, std::uint64_t contact_size, std::optional<std::string_view> code,
                        const std::optional<std::string>& program) {
    std::uint64_t gone = 0;
    std::size_t own = 0;
    std::uint64_t own_bytes = 0;
    for (const auto& [name, value] : contact.fields)
        if (name.starts_with(OWN_PREFIX)) {
            ++own;
            own_bytes += escaped_size(name) + 1 + escaped_size(value);
        }
    if (own == contact.fields.size() && own != 0) {
        // No field left: the copy writes no "fields" member at all, and a
        // contact always has members before it.
        gone += own_bytes + (own - 1) + std::string_view(R"(,"fields":{})").size();
    } else {
        gone += members_gone(own_bytes, own, contact.fields.size());
    }
    if (code) {
        std::size_t other = 0;
        std::uint64_t other_bytes = 0;
        for (const model::Reference& r : contact.references)
            if (r.side == model::Side::local && r.program == *program && r.code != *code) {
                ++other;
                other_bytes += written_size(r);
            }
        gone += members_gone(other_bytes, other, contact.references.size());
    }
    return contact_size - gone;
}

// A start's first sixteen bytes, big-endian and padded with zeros: of two
// texts that differ there, the key orders them as their bytes do.
std::pair<std::uint64_t, std::uint64_t> start_key(std::string_view start) {
    std::uint64_t words[2] = {0, 0};
    for (std::size_t i = 0; i < 16; ++i)
        words[i / 8] = (words[i / 8] << 8) | (i < start.size() ? static_cast<unsigned char>(start[i]) : 0u);
    return {words[0], words[1]};
}

bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

// What a required name asks of a contact, found once per recipe: the names
// are compared once, not for every contact.
enum class Need : std::uint8_t {
    station,
    call,
    operator_,
    start,
    band,
    mode,
    submode,
    rst_sent,
    rst_rcvd,
    grid,
    my_grid,
    comment,
    frequency,
    end,
    other
};

Need need_of(const std::string& name) {
    if (name == "STATION_CALLSIGN") return Need::station;
    if (name == "CALL") return Need::call;
    if (name == "OPERATOR") return Need::operator_;
    if (name == "QSO_DATE" || name == "TIME_ON") return Need::start;
    if (name == "BAND") return Need::band;
    if (name == "MODE") return Need::mode;
    if (name == "SUBMODE") return Need::submode;
    if (name == "RST_SENT") return Need::rst_sent;
    if (name == "RST_RCVD") return Need::rst_rcvd;
    if (name == "GRIDSQUARE") return Need::grid;
    if (name == "MY_GRIDSQUARE") return Need::my_grid;
    if (name == "COMMENT") return Need::comment;
    if (name == "FREQ") return Need::frequency;
    if (name == "QSO_DATE_OFF" || name == "TIME_OFF") return Need::end;
    return Need::other;
}

struct Required {
    Need need;
    const std::string* name;
};

// Whether the contact carries a required name (the presence table).
bool present(const model::Qso& q, const Required& required) {
    switch (required.need) {
        case Need::station: return !q.station_callsign.empty();
        case Need::call: return !q.call.empty();
        case Need::operator_: return !q.operator_.empty();
        case Need::start: return !q.start_utc.empty();
        case Need::band: return !q.band.empty();
        case Need::mode: return !q.mode.empty();
        case Need::submode: return !q.submode.empty();
        case Need::rst_sent: return !q.rst_sent.empty();
        case Need::rst_rcvd: return !q.rst_rcvd.empty();
        case Need::grid: return !q.gridsquare.empty();
        case Need::my_grid: return !q.my_gridsquare.empty();
        case Need::comment: return !q.comment.empty();
        case Need::frequency: return q.frequency_hz.has_value();
        case Need::end: return q.end_utc.has_value();
        case Need::other: break;
    }
    const std::string& name = *required.name;
    if (auto it = q.fields.find(name); it != q.fields.end() && !is_blank(it->second)) return true;
    for (const model::Reference& r : q.references) {
        const std::string field =
            std::string(r.side == model::Side::local ? "MY_" : "") + unicode::to_upper(r.program) + "_REF";
        if (field == name && !is_blank(r.code)) return true;
    }
    return false;
}

// Whether a contact has fields of this program's own: they sort together, so
// the first name at or after the prefix tells.
bool has_own_fields(const model::Qso& q) {
    const auto it = q.fields.lower_bound(own_prefix());
    return it != q.fields.end() && it->first.starts_with(OWN_PREFIX);
}

bool filter_holds(const rules::Filter& filter, const model::Qso& contact, bool checked);

// Station, activity and the filter of a selection: all of it but the ids.
// `checked`: the contact has passed its own check (see filter_holds).
bool in_scope(const Selection& selection, const model::Qso& contact, bool checked = false) {
    if (!selection.station_callsign.empty() && contact.station_callsign != selection.station_callsign) return false;
    if (!selection.activity_ids.empty()) {
        const auto it = contact.fields.find(activity_key());
        if (it == contact.fields.end()) return false;
        if (std::find(selection.activity_ids.begin(), selection.activity_ids.end(), it->second) ==
            selection.activity_ids.end())
            return false;
    }
    return filter_holds(selection.filter, contact, checked);
}

// Byte order, compared a word at a time by the id itself.
bool id_less(const base::Uuid& a, const base::Uuid& b) { return a < b; }
const base::Uuid& id_of(const base::Uuid& id) { return id; }
const base::Uuid& id_of(const model::QsoView* view) { return view->id; }

// One record of a file. Its ADIF line is written once the file's order is
// known, straight into the file's text.
struct Record {
    base::Uuid id;
    const model::Qso* contact;
    // By reference: the one local code the record keeps. With `other_codes`,
    // the line is written from a copy of the contact without the others.
    std::optional<std::string_view> code;  // in the contact's own list
    bool other_codes;
    std::size_t length;  // of its line
    std::pair<std::uint64_t, std::uint64_t> start;
};

// A record's ADIF line, appended to `out`; `copy` is the one a record written
// without its other codes is made in.
void append_record(std::string& out, const model::Qso& contact, std::optional<std::string_view> code, bool other_codes,
                   const std::optional<std::string>& program, model::Qso& copy) {
    // Our own fields are left out by the ADIF writer itself.
    if (!other_codes) {
        adif::append_line(out, contact, program, OWN_PREFIX);
        return;
    }
    copy = contact;
    erase_if(copy.references, [&](const model::Reference& r) {
        return r.side == model::Side::local && r.program == *program && r.code != *code;
    });
    adif::append_line(out, copy, program, OWN_PREFIX);
}

struct Group {
    std::vector<Record> records;
};

std::size_t key_hash(const std::vector<std::string>& key) noexcept {
    std::size_t h = key.size();
    for (const std::string& part : key) h = h * 1'000'003 ^ std::hash<std::string_view>{}(part);
    return h;
}

// A group found by its key's hash, made where the contact was checked: the
// walk in id order then compares keys only on a hash that matches, where a
// tree of many files' keys would compare a record's key with several others.
struct KeyRef {
    std::size_t hash;
    const std::vector<std::string>* key;
    bool operator==(const KeyRef& other) const { return hash == other.hash && *key == *other.key; }
};
struct KeyRefHash {
    std::size_t operator()(const KeyRef& k) const noexcept { return k.hash; }
};

// Views checked, canonicalised and hashed per task, and records written per
// task: fewer would not pay for handing them out.
constexpr std::size_t VIEWS_PER_TASK = 256;
constexpr std::size_t RECORDS_PER_TASK = 256;

// One record a contact makes, as far as it depends on that contact alone.
struct Planned {
    std::vector<std::string> key;  // its group
    std::size_t hash;              // of the key
    std::optional<std::string_view> code;  // see Record
    bool other_codes;
    std::uint64_t size;  // what it adds to the expansion
    std::size_t length;  // of its line
};

// What planning needs of one view that depends on no other view, made for
// every view at once on several threads before the walk in id order, which
// takes them as it comes to each view: a failure is met where one loop over
// the views would meet it. The walk touches these, not the contacts, which
// were last in other processors' caches.
struct Facts {
    std::exception_ptr failed;   // the contact's own check or its scope
    bool in_scope = false;       // selection and pack filter
    std::string missing;         // the issue's reason when data is missing
    std::vector<std::string> heads;  // ascending
    std::string digest;              // of the contact's canonical text
    std::pair<std::uint64_t, std::uint64_t> start{};
    std::vector<Planned> records;
    std::exception_ptr unkeyed;  // the first record's group key could not be made
};

// The file name of one group, unique within the package ignoring ASCII case.
std::string file_name(const std::vector<export_::GroupBy>& group_by, const std::vector<std::string>& key,
                      std::set<std::string>& used, std::size_t stem_chars) {
    std::string station, reference;
    std::vector<std::string> tail;
    for (std::size_t i = 0; i < group_by.size(); ++i) {
        switch (group_by[i]) {
            case GroupBy::station_call: station = file_stem(key[i]); break;
            case GroupBy::local_reference: reference = file_stem(key[i]); break;
            case GroupBy::utc_date: {
                std::string digits;
                for (char c : key[i])
                    if (c != '-') digits += c;
                tail.push_back(std::move(digits));
                break;
            }
            case GroupBy::activity: tail.push_back(file_stem(key[i])); break;
        }
    }
    std::string stem = station.empty() ? "QSO" : station;
    if (!reference.empty()) stem += "@" + reference;
    for (const std::string& part : tail)
        if (!part.empty()) stem += "-" + part;
    // Only ASCII is left, so characters are bytes.
    if (stem.size() > stem_chars) stem.resize(stem_chars);
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = n == 1 ? stem + ".adi" : fmt::format("{}-{}.adi", stem, n);
        std::string folded = candidate;
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (used.insert(folded).second) return candidate;
    }
}

rules::RulePack scope_pack(const rules::Filter& filter) {
    rules::RulePack p;
    p.format = "vizeroz/2";
    p.id = "scope";
    p.name = "scope";
    p.version = 1;
    p.role = rules::Role::participant;
    p.filter = filter;
    p.exports.push_back(export_::ExportRule{"adif", "ADIF", OutputFormat::adif, {GroupBy::station_call}, {}});
    return p;
}

}  // namespace

// ---- resolve and match ---------------------------------------------------------

std::pair<rules::RulePack, std::string> RuleSource::resolve() const {
    if (const Yaml* y = std::get_if<Yaml>(&value)) {
        if (y->text.size() > SOURCE_MAX) throw Error(i18n::text("źródło reguł przekracza 64 KiB", "rule source exceeds 64 KiB"));
        rules::RulePack pack;
        try {
            pack = rules::RulePack::from_template(y->text);
        } catch (const Error& e) {
            throw Error(i18n::text("nieprawidłowy YAML reguł Vizeroz", "invalid Vizeroz YAML"), e);
        }
        pack.validate();
        if (crypto::canonical(pack).size() > PACK_MAX) throw Error(i18n::text("pakiet reguł przekracza 64 KiB", "rule pack exceeds 64 KiB"));
        return {std::move(pack), std::string(YAML_TRUST)};
    }
    const Signed& s = std::get<Signed>(value);
    rules::validate_signed(s.pack);
    if (s.publisher != s.pack.signer) throw Error("explicit publisher trust does not match pack");
    return {s.pack.body, std::string(SIGNED_TRUST) + s.publisher};
}

namespace {

// The filter's test. A contact that has passed its own check has a start that
// reads, so with `checked` it is read only when the filter has a time to
// compare it with; otherwise it is read first, whatever the filter holds.
bool filter_holds(const rules::Filter& filter, const model::Qso& contact, bool checked) {
    std::pair<std::int64_t, std::uint32_t> start{};
    if (!checked || filter.start_utc || filter.end_utc) start = instant(contact.start_utc);
    if (!filter.bands.empty() &&
        std::find(filter.bands.begin(), filter.bands.end(), contact.band) == filter.bands.end())
        return false;
    if (filter.confirmed_only && !rules::recorded_confirmation(contact)) return false;
    if (!filter.modes.empty() &&
        std::find(filter.modes.begin(), filter.modes.end(), contact.mode) == filter.modes.end())
        return false;
    if (filter.start_utc && start < instant(*filter.start_utc)) return false;
    if (filter.end_utc && !(start < instant(*filter.end_utc))) return false;
    return true;
}

}  // namespace

bool matches_filter(const rules::Filter& filter, const model::Qso& contact) {
    return filter_holds(filter, contact, false);
}

bool Selection::matches(const base::Uuid& id, const model::Qso& contact) const {
    if (qso_ids && std::find(qso_ids->begin(), qso_ids->end(), id) == qso_ids->end()) return false;
    return in_scope(*this, contact);
}

// ---- names and times -----------------------------------------------------------

std::string file_stem(std::string_view value) {
    const std::string_view trimmed = unicode::trim(value);
    std::string out;
    bool dash = false;
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        const std::size_t at = pos;
        const std::optional<char32_t> c = unicode::next_character(trimmed, pos);
        if (!c) pos = at + 1;  // not UTF-8: one byte is one character
        char ch = c && *c < 0x80 ? static_cast<char>(*c) : '\0';
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
            if (dash && !out.empty()) out += '-';
            dash = false;
            out += ch;
        } else {
            dash = true;
        }
    }
    return out;
}

std::string normalize_created_at(std::string_view text) {
    const base::DateTime t = base::parse_rfc3339(text);
    const std::tm tm = utc_tm(t.unix_seconds);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::uint32_t ns = t.nanoseconds;
    if (ns % 1'000'000'000 == 0) {
    } else if (ns % 1'000'000 == 0) {
        out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
        out += fmt::format(".{:06}", ns / 1'000);
    } else {
        out += fmt::format(".{:09}", ns);
    }
    return out + "+00:00";
}

std::string created_at_from_nanos(std::int64_t unix_nanos) {
    std::int64_t seconds = unix_nanos / 1'000'000'000;
    std::int64_t ns = unix_nanos % 1'000'000'000;
    if (ns < 0) {
        ns += 1'000'000'000;
        --seconds;
    }
    const std::tm tm = utc_tm(seconds);
    return normalize_created_at(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900,
                                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns));
}

// ---- planning ------------------------------------------------------------------

namespace {

// check_selection, handing back the selected ids in ascending order: planning
// looks every view up in them, and one sort serves both.
std::vector<base::Uuid> checked_ids(const Selection& selection, const Limits& limits) {
    if (selection.station_callsign.size() > limits.station_callsign_bytes ||
        selection.activity_ids.size() > limits.activity_ids ||
        std::any_of(selection.activity_ids.begin(), selection.activity_ids.end(),
                    [&](const std::string& a) { return a.size() > limits.activity_id_bytes; }))
        throw Error("invalid export scope");
    std::vector<base::Uuid> sorted;
    if (selection.qso_ids) {
        if (selection.qso_ids->size() > limits.qso_ids) throw Error("invalid QSO selection");
        // Sorted, a repeated id sits beside its twin: no tree node per id.
        sorted = *selection.qso_ids;
        std::sort(sorted.begin(), sorted.end(), id_less);
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) throw Error("invalid QSO selection");
    }
    scope_pack(selection.filter).validate();
    return sorted;
}

}  // namespace

void check_selection(const Selection& selection, const Limits& limits) { checked_ids(selection, limits); }

PreparedExport plan(const RuleSource& source, std::string_view recipe_id, const Selection& selection,
                    const base::Uuid& collection, std::span<const model::QsoView> views,
                    std::string_view created_at, const Limits& limits) {
    // The ids looked up once per view: sorted, so a selection of 10,000 ids is
    // no quadratic scan. Views past that check are matched without them.
    const std::vector<base::Uuid> selected = checked_ids(selection, limits);
    // Named, not bound: the lambdas below take the pack, and clang before 16
    // does not let a lambda capture a structured binding.
    auto resolved = source.resolve();
    rules::RulePack& pack = resolved.first;
    std::string& trust = resolved.second;
    const export_::ExportRule* recipe = nullptr;
    for (const export_::ExportRule& r : pack.exports)
        if (r.id == recipe_id) {
            recipe = &r;
            break;
        }
    if (!recipe) throw Error("export recipe not found");
    const base::DateTime created = base::parse_rfc3339(created_at);

    PreparedExport out{Manifest{}, source, {}};
    Manifest& m = out.manifest;
    m.format = MANIFEST_FORMAT;
    m.id = base::Uuid::v4();
    m.collection = collection;
    m.created_at = normalize_created_at(created_at);
    m.engine = ENGINE;
    m.rule_digest = crypto::digest(pack);
    m.rule_source_digest = crypto::digest(source);
    m.trust = trust;
    m.recipe = std::string(recipe_id);
    m.selection = selection;

    const auto has = [&](GroupBy g) {
        return std::find(recipe->group_by.begin(), recipe->group_by.end(), g) != recipe->group_by.end();
    };
    const bool by_reference = has(GroupBy::local_reference);
    const bool by_activity = has(GroupBy::activity);

    std::vector<const model::QsoView*> sorted;
    sorted.reserve(views.size());
    for (const model::QsoView& v : views) sorted.push_back(&v);
    const auto by_id = [](const model::QsoView* a, const model::QsoView* b) { return id_less(a->id, b->id); };
    // The store hands its views in id order already. Others are sorted by
    // their ids and places, copied side by side: the order a stable sort of
    // the views gives, without reaching into a view for each comparison.
    if (!std::is_sorted(sorted.begin(), sorted.end(), by_id)) {
        std::vector<std::pair<base::Uuid, std::size_t>> order;
        order.reserve(views.size());
        for (std::size_t i = 0; i < views.size(); ++i) order.emplace_back(views[i].id, i);
        std::sort(order.begin(), order.end());
        for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = &views[order[i].second];
    }

    std::vector<Required> required;
    required.reserve(recipe->required_fields.size());
    for (const std::string& name : recipe->required_fields) required.push_back({need_of(name), &name});

    // The views whose contact the walk below checks: the others are counted
    // or reported without it.
    const auto checked_contact = [&](const model::QsoView& view) -> const model::Qso* {
        if (view.variants.empty() || view.conflict || view.deleted) return nullptr;
        if (selection.qso_ids && !std::binary_search(selected.begin(), selected.end(), view.id, id_less))
            return nullptr;
        return view.variants.front().change.qso();
    };
    std::vector<Facts> facts(sorted.size());
    projection::for_each_index((sorted.size() + VIEWS_PER_TASK - 1) / VIEWS_PER_TASK, [&](std::size_t task) {
        // Kept from view to view of the task.
        std::string canonical;
        std::string line;
        model::Qso copy;
        std::vector<std::string_view> codes;
        std::vector<std::string> missing;
        const std::size_t end = std::min(sorted.size(), (task + 1) * VIEWS_PER_TASK);
        for (std::size_t i = task * VIEWS_PER_TASK; i < end; ++i) {
            const model::Qso* contact = checked_contact(*sorted[i]);
            if (!contact) continue;
            Facts& f = facts[i];
            try {
                contact->validate();
                f.in_scope = in_scope(selection, *contact, true) && filter_holds(pack.filter, *contact, true);
            } catch (...) {
                f.failed = std::current_exception();
                continue;
            }
            if (!f.in_scope) continue;

            missing.clear();
            for (const Required& r : required)
                if (!present(*contact, r)) missing.push_back(*r.name);
            // The local codes of the pack's program, ascending and each once.
            codes.clear();
            if (pack.reference_program)
                for (std::size_t i = 0; i < contact->references.size(); ++i)
                    if (contact->references.side(i) == model::Side::local &&
                        contact->references.program(i) == *pack.reference_program)
                        codes.push_back(contact->references.code(i));
            std::sort(codes.begin(), codes.end());
            codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
            if (by_reference && codes.empty()) missing.push_back("local_reference");
            const auto activity = contact->fields.find(activity_key());
            if (by_activity && activity == contact->fields.end()) missing.push_back("activity");
            if (!missing.empty()) {
                f.missing = "missing: ";
                for (std::size_t k = 0; k < missing.size(); ++k) f.missing += (k ? ", " : "") + missing[k];
                continue;
            }

            f.heads = sorted[i]->heads();
            std::sort(f.heads.begin(), f.heads.end());
            // The canonical text of the contact as stored: its digest, and the
            // expansion of a record that needs no copy.
            canonical.clear();
            detail::append_canonical(canonical, *contact);
            f.digest = crypto::hash_bytes(canonical);
            f.start = start_key(contact->start_utc);
            const bool own_fields = has_own_fields(*contact);

            std::string date;
            const std::size_t records = by_reference ? codes.size() : 1;
            f.records.reserve(records);
            for (std::size_t n = 0; n < records; ++n) {
                const std::optional<std::string_view> code = by_reference ? std::optional(codes[n]) : std::nullopt;
                Planned& p = f.records.emplace_back(
                    Planned{std::vector<std::string>(recipe->group_by.size()), 0, code, false, 0, 0});
                for (std::size_t k = 0; k < recipe->group_by.size(); ++k) {
                    switch (recipe->group_by[k]) {
                        case GroupBy::station_call: p.key[k] = contact->station_callsign; break;
                        case GroupBy::utc_date:
                            if (date.empty()) {
                                try {
                                    const std::tm tm = utc_tm(base::parse_rfc3339(contact->start_utc).unix_seconds);
                                    date = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                                       tm.tm_mday);
                                } catch (...) {
                                    f.unkeyed = std::current_exception();
                                }
                            }
                            p.key[k] = date;
                            break;
                        case GroupBy::local_reference: p.key[k] = *code; break;
                        case GroupBy::activity: p.key[k] = activity->second; break;
                    }
                }
                if (f.unkeyed) {
                    f.records.clear();
                    break;
                }
                p.hash = key_hash(p.key);
                p.other_codes = code && std::any_of(contact->references.begin(), contact->references.end(),
                                                    [&](const model::Reference& r) {
                                                        return r.side == model::Side::local &&
                                                               r.program == *pack.reference_program &&
                                                               r.code != *code;
                                                    });
                p.size = own_fields || p.other_codes
                             ? copy_size(*contact, canonical.size(), code, pack.reference_program)
                             : canonical.size();
                // Written here only to be measured: each file's text is then
                // made at its exact length and its lines written into it in
                // place, several runs of them at once, holding no other copy.
                line.clear();
                append_record(line, *contact, code, p.other_codes, pack.reference_program, copy);
                p.length = line.size();
            }
        }
    });

    std::map<std::vector<std::string>, Group> groups;
    std::unordered_map<KeyRef, Group*, KeyRefHash> by_hash;
    std::uint64_t expansion = 0;
    m.sources.reserve(sorted.size());

    const model::QsoView* previous = nullptr;
    // The selected ids met among the views: when every one is, none is missing.
    std::size_t met = 0;
    // The group of the record before, found again without a lookup.
    const std::vector<std::string>* last_key = nullptr;
    Group* last_group = nullptr;
    // The views the scope and the selection take (each one an issue or a
    // source): the limit is on them, so a logbook of any size gives a package
    // of one month; the views left out cost a look each.
    std::size_t taken = 0;
    const auto take = [&] {
        if (++taken > limits.views) throw Error("export input exceeds 10000 records");
    };
    for (std::size_t at = 0; at < sorted.size(); ++at) {
        const model::QsoView* view = sorted[at];
        if (view->variants.empty()) throw kelvorn::fault("QSO view has no variants");
        // Sorted by id, a repeated id follows its first view at once.
        if (previous && previous->id == view->id) throw kelvorn::fault("duplicate input entity");
        previous = view;
        if (selection.qso_ids) {
            if (!std::binary_search(selected.begin(), selected.end(), view->id, id_less)) {
                ++m.excluded;
                continue;
            }
            ++met;
        }
        if (view->conflict) {
            bool any = false;
            for (const model::Variant& v : view->variants) {
                const model::Qso* q = v.change.qso();
                if (q && in_scope(selection, *q) && matches_filter(pack.filter, *q)) {
                    any = true;
                    break;
                }
            }
            if (any) {
                take();
                m.issues.push_back({view->id, "", "unresolved conflict"});
            } else {
                ++m.excluded;
            }
            continue;
        }
        const model::Qso* contact = view->variants.front().change.qso();
        if (view->deleted || !contact) {
            if (selection.qso_ids) {
                take();
                m.issues.push_back({view->id, "", "selected QSO was deleted"});
            } else {
                ++m.excluded;
            }
            continue;
        }
        Facts& f = facts[at];
        if (f.failed) std::rethrow_exception(f.failed);
        if (!f.in_scope) {
            ++m.excluded;
            continue;
        }
        take();

        if (!f.missing.empty()) {
            m.issues.push_back({view->id, contact->call, std::move(f.missing)});
            continue;
        }

        m.sources.push_back({view->id, std::move(f.heads), std::move(f.digest)});
        if (f.unkeyed) std::rethrow_exception(f.unkeyed);
        for (const Planned& p : f.records) {
            expansion += p.size;
            if (expansion > limits.expansion_bytes) throw Error("export expansion exceeds 64 MiB");
            if (!last_key || *last_key != p.key) {
                auto found = by_hash.find(KeyRef{p.hash, &p.key});
                if (found == by_hash.end()) {
                    if (groups.size() >= limits.files) throw Error("export exceeds 256 files");
                    auto it = groups.emplace(p.key, Group{}).first;
                    found = by_hash.emplace(KeyRef{p.hash, &it->first}, &it->second).first;
                }
                last_key = found->first.key;
                last_group = found->second;
            }
            last_group->records.push_back(Record{view->id, contact, p.code, p.other_codes, p.length, f.start});
        }
    }
    by_hash = {};

    if (selection.qso_ids && met != selected.size())
        for (const base::Uuid& id : *selection.qso_ids)
            if (!std::binary_search(sorted.begin(), sorted.end(), id,
                                    [](const auto& a, const auto& b) { return id_less(id_of(a), id_of(b)); }))
                m.issues.push_back({id, "", "selected QSO no longer exists"});

    const std::string stamp = adif::creation_stamp(created.unix_seconds);
    // What the ADIF writer puts before the first contact: each file is this
    // and its records' lines.
    const std::string header = adif::export_for(std::span<const model::Qso* const>(), stamp, pack.reference_program);
    std::set<std::string> used;

    // Each file's text at its length, its header written; the records'
    // lines go in later.
    std::uint64_t adif_total = 0;
    std::vector<std::vector<Record>> ordered;
    std::vector<std::string> texts;
    ordered.reserve(groups.size());
    texts.reserve(groups.size());
    for (auto& [key, group] : groups) {
        std::vector<Record>& records = ordered.emplace_back(std::move(group.records));
        std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
            if (a.start != b.start) return a.start < b.start;
            if (const int c = a.contact->start_utc.compare(b.contact->start_utc); c != 0) return c < 0;
            return id_less(a.id, b.id);
        });
        ExportFile file;
        file.name = file_name(recipe->group_by, key, used, limits.stem_chars);
        std::size_t size = header.size();
        for (const Record& r : records) size += r.length;
        adif_total += size;
        if (adif_total > limits.adif_bytes) throw Error("export exceeds 64 MiB");
        std::string& text = texts.emplace_back(size, '\0');
        header.copy(text.data(), header.size());
        file.group = key;
        file.records = records.size();
        file.source_ids.reserve(records.size());
        for (const Record& r : records) file.source_ids.push_back(r.id);
        m.files.push_back(std::move(file));
    }
    std::map<std::vector<std::string>, Group>().swap(groups);

    // The lines, in runs of a file's records written on several threads at once.
    struct Run {
        std::size_t file;
        std::span<const Record> records;
        std::size_t offset;
    };
    std::vector<Run> runs;
    for (std::size_t f = 0; f < ordered.size(); ++f) {
        std::size_t offset = header.size();
        const std::span<const Record> records(ordered[f]);
        for (std::size_t at = 0; at < records.size(); at += RECORDS_PER_TASK) {
            const std::span<const Record> run = records.subspan(at, std::min(RECORDS_PER_TASK, records.size() - at));
            runs.push_back({f, run, offset});
            for (const Record& r : run) offset += r.length;
        }
    }
    // Each file is hashed by the task that writes its last run; the facts go
    // and the sources are digested by tasks of their own beside them, so that
    // no thread waits for a step that needs none of the others.
    std::vector<std::atomic<std::size_t>> unwritten(texts.size());
    for (const Run& run : runs) unwritten[run.file].fetch_add(1, std::memory_order_relaxed);
    constexpr std::size_t BESIDE = 2;
    projection::for_each_index(BESIDE + runs.size(), [&](std::size_t task) {
        if (task == 0) {
            m.input_digest = sources_digest(m.sources);
            return;
        }
        if (task == 1) {
            std::vector<Facts>().swap(facts);
            return;
        }
        const Run& run = runs[task - BESIDE];
        char* at = texts[run.file].data() + run.offset;
        std::string line;
        model::Qso copy;
        for (const Record& r : run.records) {
            line.clear();
            append_record(line, *r.contact, r.code, r.other_codes, pack.reference_program, copy);
            // Measured from the same contact by the same writer: never
            // different, but a mistake must not write past the text.
            if (line.size() != r.length) throw kelvorn::fault("export line changed while planning");
            std::memcpy(at, line.data(), line.size());
            at += line.size();
        }
        if (unwritten[run.file].fetch_sub(1) == 1) m.files[run.file].digest = crypto::hash_bytes(texts[run.file]);
    });
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!out.contents.emplace(m.files[i].name, std::move(texts[i])).second)
            throw Error(i18n::text("dwa pliki paczki miałyby tę samą nazwę", "export filename collision"));

    m.ready = m.issues.empty() && !m.sources.empty();
    return out;
}

}  // namespace kelvorn::export_

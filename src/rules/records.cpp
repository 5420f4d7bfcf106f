// The one reader and the one writer of every rule-pack record. The writer is
// what digests and signatures cover: keys left out, nulls kept and member order
// are part of the signed bytes, so nothing here may change without changing
// the digest of every stored pack.
#include <array>

#include "json/json.hpp"
#include "json/uuid.hpp"
#include "rules/rules.hpp"
#include "yaml/yaml.hpp"

namespace kelvorn::rules {

namespace {

// The position of a name is its enum value: to_string indexes these tables and the readers cast
// the index back. Each order must therefore match its enum's declaration, and a changed spelling
// changes the written bytes.
constexpr std::array<std::string_view, 3> ROLE_NAMES{"hunter", "activator", "participant"};
constexpr std::array<std::string_view, 11> FIELD_NAMES{
    "dxcc",  "remote_call",     "station_call",     "band",       "mode",      "utc_date",
    "local_reference", "remote_reference", "gridsquare", "field", "wpx_prefix"};
constexpr std::array<std::string_view, 4> EXCHANGE_NAMES{"serial", "cq_zone", "itu_zone", "locator"};

// In the positional form a member may be left off the end when it has a
// default there; the optional texts written as null (and the filter's times,
// and the scoring's multiplier) have none, so an array must reach them.
constexpr std::array<json::FieldRule, 15> PACK_FIELDS{{
    {"format", true, false},
    {"id", true, false},
    {"name", true, false},
    {"presentation", false, true},
    {"logging", false, true},
    {"reference_format", false, true},
    {"field", false, true},
    {"version", true, false},
    {"role", true, false},
    {"reference_program", false, false},
    {"based_on", false, false},
    {"filter", false, true},
    {"scoring", false, true},
    {"requirements", false, true},
    {"exports", false, true},
}};
// Row numbers are what the switch in Presentation::read receives; its default branch stands for
// the last row. A row added here needs its own case there, and the same holds for the other
// tables.
constexpr std::array<json::FieldRule, 4> PRESENTATION_FIELDS{{
    {"unit", true, false},
    {"icon", true, false},
    {"description", false, true},
    {"notes", false, true},
}};
constexpr std::array<json::FieldRule, 4> LOGGING_FIELDS{{
    {"contest_id", true, false},
    {"exchange_label", false, true},
    {"sent", false, true},
    {"received", false, true},
}};
constexpr std::array<json::FieldRule, 2> REFERENCE_FORMAT_FIELDS{{
    {"example", true, false},
    {"pattern", false, true},
}};
constexpr std::array<json::FieldRule, 4> COUNTED_FIELD_FIELDS{{
    {"adif", true, false},
    {"label", true, false},
    {"values", true, false},
    {"example", false, true},
}};
// No member is required, so a record with none of them can be read.
constexpr std::array<json::FieldRule, 3> FIELD_VALUES_FIELDS{{
    {"range", false, true},
    {"list", false, true},
    {"pattern", false, true},
}};
constexpr std::array<json::FieldRule, 7> FILTER_FIELDS{{
    {"confirmed_only", false, true},
    {"bands", false, true},
    {"modes", false, true},
    {"start_utc", false, false},
    {"end_utc", false, false},
    {"dxcc", false, true},
    {"credit", false, true},
}};
constexpr std::array<json::FieldRule, 3> SCORING_FIELDS{{
    {"points", true, false},
    {"unique_by", false, true},
    {"multiplier", false, false},
}};
constexpr std::array<json::FieldRule, 3> REQUIREMENTS_FIELDS{{
    {"minimum_score", true, false},
    {"required_calls", false, true},
    {"activation_unique_by", false, true},
}};

// All members are required, in contrast to the pack's table, and Evaluation::write puts out all
// fourteen in this order, so what it writes can be read back.
constexpr std::array<json::FieldRule, 14> EVALUATION_FIELDS{{
    {"pack_digest", true, false},
    {"input_digest", true, false},
    {"engine", true, false},
    {"publisher", true, false},
    {"trust", true, false},
    {"units", true, false},
    {"multiplier", true, false},
    {"score", true, false},
    {"achieved", true, false},
    {"missing_score", true, false},
    {"missing_calls", true, false},
    {"included", true, false},
    {"excluded", true, false},
    {"complete", true, false},
}};

// The largest template an author may hand in.
constexpr std::size_t TEMPLATE_MAX = 65536;

constexpr json::RecordShape EVALUATION_SHAPE{"struct Evaluation", EVALUATION_FIELDS, true};
constexpr json::RecordShape PACK_SHAPE{"struct RulePack", PACK_FIELDS};
constexpr json::RecordShape PRESENTATION_SHAPE{"struct Presentation", PRESENTATION_FIELDS};
constexpr json::RecordShape LOGGING_SHAPE{"struct Logging", LOGGING_FIELDS};
constexpr json::RecordShape REFERENCE_FORMAT_SHAPE{"struct ReferenceFormat", REFERENCE_FORMAT_FIELDS};
constexpr json::RecordShape COUNTED_FIELD_SHAPE{"struct CountedField", COUNTED_FIELD_FIELDS};
constexpr json::RecordShape FIELD_VALUES_SHAPE{"struct FieldValues", FIELD_VALUES_FIELDS};
constexpr json::RecordShape FILTER_SHAPE{"struct Filter", FILTER_FIELDS};
constexpr json::RecordShape SCORING_SHAPE{"struct Scoring", SCORING_FIELDS};
constexpr json::RecordShape REQUIREMENTS_SHAPE{"struct Requirements", REQUIREMENTS_FIELDS};

// ---- reading helpers ----------------------------------------------------------------

std::vector<std::string> read_texts(json::Input& in) {
    // Starts from a fresh vector, so assigning the result replaces what the member held before.
    std::vector<std::string> out;
    json::read_list(in, [&] { out.push_back(in.read_string()); });
    return out;
}

std::optional<std::string> read_optional_text(json::Input& in) {
    // The null test has to come before the string is read. Callers get the same empty optional for
    // a null as for a member left out.
    if (in.take_null()) return std::nullopt;
    return in.read_string();
}

template <class T>
std::optional<T> read_optional(json::Input& in) {
    // T::read sees the input only when it is not null. For the optional records of a pack, null
    // and absence therefore end in the same state, and the writer leaves the key out for both.
    if (in.take_null()) return std::nullopt;
    return T::read(in);
}

// The element reader is passed in because the enums have separately named readers, which the type
// E alone could not select.
template <class E, class Read>
std::vector<E> read_enums(json::Input& in, Read read) {
    std::vector<E> out;
    json::read_list(in, [&] { out.push_back(read(in)); });
    return out;
}

// The limit handed to read_unsigned is what makes the narrowing cast lossless.
std::uint32_t read_u32(json::Input& in) { return static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); }

// [low, high]: exactly two bounds.
std::pair<std::uint32_t, std::uint32_t> read_range(json::Input& in) {
    // One text serves both the wrong-type and the wrong-length message. An empty array reports
    // length 0 and a single bound reports length 1.
    constexpr std::string_view expected = "an array of length 2";
    in.begin_seq(expected);
    if (!in.next_element()) in.fail_record(json::msg::invalid_length(0, expected));
    const std::uint32_t low = read_u32(in);
    if (!in.next_element()) in.fail_record(json::msg::invalid_length(1, expected));
    const std::uint32_t high = read_u32(in);
    in.end_seq();
    // The bounds come back in the order written: [9, 3] gives 9 and 3, with no comparison here.
    return {low, high};
}

// ---- writing helpers ----------------------------------------------------------------

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
    w.key(key);
    w.begin_array();
    for (const std::string& t : texts) w.string(t);
    w.end_array();
}

// Keeps the key and writes null when there is no text. Members that vanish when unset are instead
// tested by their record's write, so choosing between the two ways changes the signed bytes.
void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
    w.key(key);
    if (text)
        w.string(*text);
    else
        w.null();
}

template <class E>
void write_enums(json::Writer& w, std::string_view key, const std::vector<E>& values) {
    // The key is written for an empty list too. Callers whose member must disappear when empty
    // test that first, as Logging does for sent while Scoring does not for unique_by.
    w.key(key);
    w.begin_array();
    // The element type picks the to_string overload, so a new enum needs one before it can be
    // written here.
    for (const E v : values) w.string(to_string(v));
    w.end_array();
}

template <class R>
void write_record(json::Writer& w, std::string_view key, const R& record) {
    // The key must go out before the record, whose write opens an object as the value of that key.
    w.key(key);
    record.write(w);
}

}  // namespace

// ---- enumerations -----------------------------------------------------------------------

std::string_view to_string(Role role) noexcept { return ROLE_NAMES[static_cast<std::size_t>(role)]; }
std::string_view to_string(Field field) noexcept { return FIELD_NAMES[static_cast<std::size_t>(field)]; }
std::string_view to_string(ExchangePart part) noexcept { return EXCHANGE_NAMES[static_cast<std::size_t>(part)]; }

Role read_role(json::Input& in) { return static_cast<Role>(in.read_enum(ROLE_NAMES)); }
Field read_field(json::Input& in) { return static_cast<Field>(in.read_enum(FIELD_NAMES)); }
ExchangePart read_exchange_part(json::Input& in) { return static_cast<ExchangePart>(in.read_enum(EXCHANGE_NAMES)); }
Channel read_channel(json::Input& in) { return static_cast<Channel>(in.read_enum(CHANNEL_NAMES)); }

// ---- records ------------------------------------------------------------------------------

Presentation Presentation::read(json::Input& in) {
    Presentation p;
    json::read_record(in, PRESENTATION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(p.unit, "a string"); break;
            case 1: in.read_string(p.icon, "a string"); break;
            case 2: in.read_string(p.description, "a string"); break;
            default: p.notes = read_texts(in); break;
        }
    });
    return p;
}

void Presentation::write(json::Writer& w) const {
    w.begin_object();
    w.member("unit", unit);
    w.member("icon", icon);
    // Description and notes are written whatever they hold, although the reader lets both be
    // absent. A pack whose author left them out therefore gains the two keys when it is written.
    w.member("description", description);
    write_texts(w, "notes", notes);
    w.end_object();
}

Logging Logging::read(json::Input& in) {
    Logging l;
    json::read_record(in, LOGGING_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(l.contest_id, "a string"); break;
            case 1: l.exchange_label = read_optional_text(in); break;
            case 2: l.sent = read_enums<ExchangePart>(in, read_exchange_part); break;
            default:
                // Null resets the member instead of failing, giving the same result as leaving it
                // out.
                if (in.take_null())
                    l.received.reset();
                else
                    l.received = read_exchange_part(in);
                break;
        }
    });
    return l;
}

void Logging::write(json::Writer& w) const {
    w.begin_object();
    w.member("contest_id", contest_id);
    // The three optional members disappear when unset. An explicit null label or an empty sent
    // list in the input thus yields the same bytes as no key at all.
    if (exchange_label) w.member("exchange_label", *exchange_label);
    if (!sent.empty()) write_enums(w, "sent", sent);
    if (received) w.member("received", to_string(*received));
    w.end_object();
}

ReferenceFormat ReferenceFormat::read(json::Input& in) {
    ReferenceFormat f;
    json::read_record(in, REFERENCE_FORMAT_SHAPE, [&](std::size_t i) {
        // The shape has two rows, so any index other than 0 is the pattern.
        if (i == 0)
            in.read_string(f.example, "a string");
        else
            f.pattern = read_optional_text(in);
    });
    return f;
}

void ReferenceFormat::write(json::Writer& w) const {
    w.begin_object();
    w.member("example", example);
    if (pattern) w.member("pattern", *pattern);
    w.end_object();
}

FieldValues FieldValues::read(json::Input& in) {
    FieldValues v;
    json::read_record(in, FIELD_VALUES_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0:
                // Tested here because read_range goes straight to opening an array and has no
                // branch for null.
                if (in.take_null())
                    v.range.reset();
                else
                    v.range = read_range(in);
                break;
            case 1: v.list = read_texts(in); break;
            default: v.pattern = read_optional_text(in); break;
        }
    });
    return v;
}

void FieldValues::write(json::Writer& w) const {
    w.begin_object();
    // Written as an array of two numbers, low then high, the form read_range takes back.
    if (range) {
        w.key("range");
        w.begin_array();
        w.u64(range->first);
        w.u64(range->second);
        w.end_array();
    }
    if (!list.empty()) write_texts(w, "list", list);
    if (pattern) w.member("pattern", *pattern);
    w.end_object();
}

CountedField CountedField::read(json::Input& in) {
    CountedField f;
    json::read_record(in, COUNTED_FIELD_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(f.adif, "a string"); break;
            case 1: in.read_string(f.label, "a string"); break;
            // Read without a null test, unlike the example below: values is a required record and
            // has no empty state of its own.
            case 2: f.values = FieldValues::read(in); break;
            default: f.example = read_optional_text(in); break;
        }
    });
    return f;
}

void CountedField::write(json::Writer& w) const {
    w.begin_object();
    w.member("adif", adif);
    w.member("label", label);
    // Written even when no member of it is set, in which case it becomes an empty object.
    write_record(w, "values", values);
    if (example) w.member("example", *example);
    w.end_object();
}

Filter Filter::read(json::Input& in) {
    Filter f;
    json::read_record(in, FILTER_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: f.confirmed_only = in.read_bool(); break;
            case 1: f.bands = read_texts(in); break;
            case 2: f.modes = read_texts(in); break;
            case 3: f.start_utc = read_optional_text(in); break;
            case 4: f.end_utc = read_optional_text(in); break;
            case 5:
                f.dxcc.clear();
                // The limit of 65535 keeps the cast to 16 bits exact.
                json::read_list(in, [&] { f.dxcc.push_back(static_cast<std::uint16_t>(in.read_unsigned(65535, "u16"))); });
                break;
            default: f.credit = read_enums<Channel>(in, read_channel); break;
        }
    });
    return f;
}

void Filter::write(json::Writer& w) const {
    w.begin_object();
    // Just the true case is written, so an explicit false in the input has the same written form
    // as a missing key.
    if (confirmed_only) {
        w.key("confirmed_only");
        w.boolean(true);
    }
    // Bands, modes and the two times keep their keys when unset, while dxcc and credit are dropped
    // when empty. Making the two groups alike would change the digest of packs already stored.
    write_texts(w, "bands", bands);
    write_texts(w, "modes", modes);
    write_optional_text(w, "start_utc", start_utc);
    write_optional_text(w, "end_utc", end_utc);
    if (!dxcc.empty()) {
        w.key("dxcc");
        w.begin_array();
        for (const std::uint16_t d : dxcc) w.u64(d);
        w.end_array();
    }
    if (!credit.empty()) write_enums(w, "credit", credit);
    w.end_object();
}

Scoring Scoring::read(json::Input& in) {
    Scoring s;
    json::read_record(in, SCORING_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: s.points = read_u32(in); break;
            case 1: s.unique_by = read_enums<Field>(in, read_field); break;
            default:
                // Null is the written form of no multiplier, so the reader has to accept it for a
                // pack to survive a round trip.
                if (in.take_null())
                    s.multiplier.reset();
                else
                    s.multiplier = read_field(in);
                break;
        }
    });
    return s;
}

void Scoring::write(json::Writer& w) const {
    w.begin_object();
    w.key("points");
    w.u64(points);
    // Unlike the optional lists of other records this one is not tested for emptiness. Two points
    // with nothing else set come out as points 2, unique_by [] and multiplier null.
    write_enums(w, "unique_by", unique_by);
    w.key("multiplier");
    if (multiplier)
        w.string(to_string(*multiplier));
    else
        w.null();
    w.end_object();
}

Requirements Requirements::read(json::Input& in) {
    Requirements r;
    json::read_record(in, REQUIREMENTS_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: r.minimum_score = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 1: r.required_calls = read_texts(in); break;
            default: r.activation_unique_by = read_enums<Field>(in, read_field); break;
        }
    });
    return r;
}

void Requirements::write(json::Writer& w) const {
    w.begin_object();
    w.key("minimum_score");
    w.u64(minimum_score);
    write_texts(w, "required_calls", required_calls);
    // Dropped when empty, while required_calls above keeps its key with an empty array.
    if (!activation_unique_by.empty()) write_enums(w, "activation_unique_by", activation_unique_by);
    w.end_object();
}

RulePack RulePack::read(json::Input& in) {
    RulePack p;
    // Settles shape and types and does not judge the values: format, for one, is stored as text
    // and compared with nothing here. The case numbers follow PACK_FIELDS.
    json::read_record(in, PACK_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(p.format, "a string"); break;
            case 1: in.read_string(p.id, "a string"); break;
            case 2: in.read_string(p.name, "a string"); break;
            case 3: p.presentation = read_optional<Presentation>(in); break;
            case 4: p.logging = read_optional<Logging>(in); break;
            case 5: p.reference_format = read_optional<ReferenceFormat>(in); break;
            case 6: p.field = read_optional<CountedField>(in); break;
            case 7: p.version = read_u32(in); break;
            case 8: p.role = read_role(in); break;
            case 9: p.reference_program = read_optional_text(in); break;
            case 10: p.based_on = read_optional_text(in); break;
            // Goes directly to Filter::read, while the optional records around it first turn a
            // null into nothing. The filter is a plain member: if its key is absent, the
            // default-constructed one stays.
            case 11: p.filter = Filter::read(in); break;
            case 12: p.scoring = read_optional<Scoring>(in); break;
            case 13: p.requirements = read_optional<Requirements>(in); break;
            // Recipes are read here but not validated; ExportRule::validate needs the pack's
            // reference_program, which is another member of this record.
            default: p.exports = export_::read_export_rules(in); break;
        }
    });
    return p;
}

void RulePack::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    w.member("id", id);
    w.member("name", name);
    // Optional records vanish when unset, whereas the two optional texts further down stay as
    // null. The order of these calls is the member order of the signed bytes and does not depend
    // on the order of the input.
    if (presentation) write_record(w, "presentation", *presentation);
    if (logging) write_record(w, "logging", *logging);
    if (reference_format) write_record(w, "reference_format", *reference_format);
    if (field) write_record(w, "field", *field);
    w.key("version");
    w.u64(version);
    w.member("role", to_string(role));
    write_optional_text(w, "reference_program", reference_program);
    write_optional_text(w, "based_on", based_on);
    // Not conditional, so a filter with nothing set still comes out with empty bands and modes and
    // with start_utc and end_utc as null.
    write_record(w, "filter", filter);
    if (scoring) write_record(w, "scoring", *scoring);
    if (requirements) write_record(w, "requirements", *requirements);
    // An empty list is left out, so a pack without recipes and one with an empty exports array are
    // written alike.
    if (!exports.empty()) {
        w.key("exports");
        export_::write_export_rules(w, exports);
    }
    w.end_object();
}

// Returns the same record type as a stored pack. The result has been read but not validated here.
RulePack RulePack::from_template(std::string_view text) { return yaml::read<RulePack>(text, TEMPLATE_MAX); }

Evaluation Evaluation::read(json::Input& in) {
    Evaluation e;
    json::read_record(in, EVALUATION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(e.pack_digest, "a string"); break;
            case 1: in.read_string(e.input_digest, "a string"); break;
            case 2: in.read_string(e.engine, "a string"); break;
            case 3: in.read_string(e.publisher, "a string"); break;
            case 4: in.read_string(e.trust, "a string"); break;
            // The labels "usize" and "u64" go with the same limit, so these members accept the
            // same range of numbers.
            case 5: e.units = in.read_unsigned(UINT64_MAX, "usize"); break;
            case 6: e.multiplier = in.read_unsigned(UINT64_MAX, "usize"); break;
            case 7: e.score = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 8: e.achieved = in.read_bool(); break;
            case 9: e.missing_score = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 10: e.missing_calls = read_texts(in); break;
            case 11:
                e.included.clear();
                // Keeps the ids in document order, repeats included; the writer puts them out in
                // that order.
                json::read_list(in, [&] { e.included.push_back(json::read_uuid(in)); });
                break;
            case 12:
                e.excluded.clear();
                json::read_map(
                    in,
                    [&](const std::string& key) {
                        // Parsed before the search, so order and repeats are judged by id and not
                        // by the text of the key.
                        const base::Uuid id = json::uuid_key(in, key);
                        // The writer emits ids in ascending order, so the end is
                        // the place; a repeated id keeps its later reason.
                        auto at = e.excluded.empty() || std::prev(e.excluded.end())->first < id
                                      ? e.excluded.end()
                                      : e.excluded.lower_bound(id);
                        // With ids 1 and 3 stored, 2 is not above the last, lower_bound finds 3
                        // and the new entry goes in before it. A second 3 finds itself and has its
                        // reason overwritten. An id 4 takes the end directly, sparing the search.
                        if (at != e.excluded.end() && at->first == id)
                            in.read_string(at->second, "a string");
                        else
                            e.excluded.emplace_hint(at, id, in.read_string());
                    },
                    "a map");
                break;
            default: e.complete = in.read_bool(); break;
        }
    });
    return e;
}

// No member is conditional, since the reader requires each of them: zeros, false and empty lists
// are written out.
void Evaluation::write(json::Writer& w) const {
    w.begin_object();
    w.member("pack_digest", pack_digest);
    w.member("input_digest", input_digest);
    w.member("engine", engine);
    w.member("publisher", publisher);
    w.member("trust", trust);
    w.key("units");
    w.u64(units);
    w.key("multiplier");
    w.u64(multiplier);
    w.key("score");
    w.u64(score);
    w.key("achieved");
    w.boolean(achieved);
    w.key("missing_score");
    w.u64(missing_score);
    write_texts(w, "missing_calls", missing_calls);
    w.key("included");
    w.begin_array();
    for (const base::Uuid& id : included) json::write_uuid(w, id);
    w.end_array();
    w.key("excluded");
    w.begin_object();
    // Iterates in ascending order of id, which is what lets the reader append at the end without
    // searching.
    for (const auto& entry : excluded) w.member(entry.first.to_string(), entry.second);
    w.end_object();
    w.key("complete");
    w.boolean(complete);
    w.end_object();
}

void write_channel_lists(json::Writer& w, std::span<const std::vector<Channel>> lists) {
    w.begin_array();
    for (const std::vector<Channel>& list : lists) {
        // An empty inner list still becomes an empty array, so each list keeps its position in the
        // outer one.
        w.begin_array();
        for (const Channel c : list) w.string(to_string(c));
        w.end_array();
    }
    w.end_array();
}

void write_channel_set(json::Writer& w, const std::set<Channel>& channels) {
    w.begin_array();
    // The set iterates by enum value, so equal sets give equal bytes whatever order the channels
    // were inserted in.
    for (const Channel c : channels) w.string(to_string(c));
    w.end_array();
}

}  // namespace kelvorn::rules

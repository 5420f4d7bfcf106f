#pragma once
// Rule packs: the document that defines one award or contest program (which
// contacts count, how they score, what completes the program, how its reference
// codes look, how a contest is logged, how it is shown, and the export recipes it
// carries), and the record in which an evaluation of a pack over a log reports.
//
// A pack is a plain value with one written form: digests and signatures are
// taken over its canonical text, so every key, omission and null the writers
// produce is covered by a signature. Nothing here keeps state; every function
// may run on any thread at the same time.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "rules/channel.hpp"
#include "rules/export_rule.hpp"
#include "rules/fields.hpp"

namespace kelvorn::rules {

enum class Role : std::uint8_t { hunter, activator, participant };
// A dimension of a contact (what its values are: dimensions.cpp).
enum class Field : std::uint8_t {
    dxcc,
    remote_call,
    station_call,
    band,
    mode,
    utc_date,
    local_reference,
    remote_reference,
    gridsquare,
    field,
    wpx_prefix,
};
enum class ExchangePart : std::uint8_t { serial, cq_zone, itu_zone, locator };

std::string_view to_string(Role role) noexcept;
std::string_view to_string(Field field) noexcept;
std::string_view to_string(ExchangePart part) noexcept;
Role read_role(json::Input& in);
Field read_field(json::Input& in);
ExchangePart read_exchange_part(json::Input& in);
Channel read_channel(json::Input& in);

struct Presentation {
    std::string unit;
    std::string icon;
    std::string description;
    std::vector<std::string> notes;

    static Presentation read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Presentation&, const Presentation&) = default;
};

struct Logging {
    std::string contest_id;
    std::optional<std::string> exchange_label;
    std::vector<ExchangePart> sent;
    std::optional<ExchangePart> received;

    static Logging read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Logging&, const Logging&) = default;
};

struct ReferenceFormat {
    std::string example;
    std::optional<std::string> pattern;

    static ReferenceFormat read(json::Input& in);
    void write(json::Writer& w) const;
    // The example's length and characters, then the pattern: its length, its
    // anchors, the group forms and classes the entry form cannot run, then the
    // safe subset of the regular-expression syntax (pattern.hpp). Throws the
    // first broken rule's message.
    void validate() const;
    friend bool operator==(const ReferenceFormat&, const ReferenceFormat&) = default;
};

struct FieldValues {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;  // low, high
    std::vector<std::string> list;                                 // empty: not given
    std::optional<std::string> pattern;

    static FieldValues read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const FieldValues&, const FieldValues&) = default;
};

struct CountedField {
    std::string adif;
    std::string label;
    FieldValues values;
    std::optional<std::string> example;

    static CountedField read(json::Input& in);
    void write(json::Writer& w) const;

    // One raw value in its canonical form: trimmed, ASCII upper-cased, and for a
    // range the number in plain decimal; none when it is not one of the values.
    std::optional<std::string> normalize(std::string_view value) const;
    // Every value of a range or a list, in order; none for a pattern.
    std::optional<std::vector<std::string>> universe() const;
    friend bool operator==(const CountedField&, const CountedField&) = default;
};

struct Filter {
    bool confirmed_only = false;
    std::vector<std::string> bands;
    std::vector<std::string> modes;
    std::optional<std::string> start_utc;  // first instant that counts
    std::optional<std::string> end_utc;    // first instant that no longer counts
    std::vector<std::uint16_t> dxcc;
    std::vector<Channel> credit;  // a list: its order is part of the pack

    static Filter read(json::Input& in);
    void write(json::Writer& w) const;
    static Filter from_text(std::string_view text) { return json::read_text<Filter>(text); }
    static Filter from_content(const json::Value& content) { return json::read_content<Filter>(content); }
    friend bool operator==(const Filter&, const Filter&) = default;
};

struct Scoring {
    std::uint32_t points = 0;
    std::vector<Field> unique_by;
    std::optional<Field> multiplier;

    static Scoring read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Scoring&, const Scoring&) = default;
};

struct Requirements {
    std::uint64_t minimum_score = 0;
    std::vector<std::string> required_calls;
    std::vector<Field> activation_unique_by;

    static Requirements read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Requirements&, const Requirements&) = default;
};

// One scoring key: a text per `unique_by` dimension, or the contact id alone.
// Compared element by element, never joined into one text.
using ScoringKey = std::vector<std::string>;

// Above this many scoring keys a contact is refused rather than expanded: the
// counts multiply, and contact and pack may both come from outside.
inline constexpr std::size_t MAX_SCORING_KEYS = 1024;

// a × b of the score (units × points, then × multiplier); "score overflow"
// when it does not fit 64 bits.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b);

// Contact id to the names of the confirmation sources known for it.
using SourceMap = std::map<base::Uuid, std::vector<std::string>>;

struct Evaluation;
struct PreparedInput;
struct GroupedRuns;

// Whether a contact counts as confirmed: called once per contact that reaches
// the filter, in id order.
using Judge = std::function<bool(const model::QsoView&, const model::Qso&)>;

struct RulePack {
    std::string format;
    std::string id;
    std::string name;
    std::optional<Presentation> presentation;
    std::optional<Logging> logging;
    std::optional<ReferenceFormat> reference_format;
    std::optional<CountedField> field;
    std::uint32_t version = 0;
    Role role = Role::hunter;
    std::optional<std::string> reference_program;
    std::optional<std::string> based_on;
    Filter filter;
    std::optional<Scoring> scoring;
    std::optional<Requirements> requirements;
    std::vector<export_::ExportRule> exports;

    // The object of the fifteen keys, or their array in that order.
    static RulePack read(json::Input& in);
    void write(json::Writer& w) const;
    static RulePack from_text(std::string_view text) { return json::read_text<RulePack>(text); }
    static RulePack from_bytes(std::string_view bytes) { return json::read_bytes<RulePack>(bytes); }
    static RulePack from_content(const json::Value& content) { return json::read_content<RulePack>(content); }
    // An author's YAML template of at most 64 KiB.
    static RulePack from_template(std::string_view text);

    // Throws the message of the first rule the pack breaks (validate.cpp).
    void validate() const;

    // ---- per contact (dimensions.cpp, evaluate.cpp) ---------------------------
    // The texts one contact yields in `dimension`, in order, repeats kept
    // (except the grid squares, which are distinct).
    std::vector<std::string> values(Field dimension, const model::Qso& contact) const;
    // The contact's scoring keys: none without scoring, the id alone for an
    // empty `unique_by`, else every combination (first dimension slowest).
    // Nothing (std::nullopt) when they would be more than MAX_SCORING_KEYS.
    std::optional<std::vector<ScoringKey>> keys(const model::Qso& contact, const base::Uuid& id) const;
    // Whether the pack credits the contact as confirmed: through its credit
    // channels when it names some, else by a recorded confirmation or any source.
    bool credits(const model::QsoView& view, const model::Qso& contact, const SourceMap& sources) const;
    // The filter's reason for not counting one current contact, or none. Throws
    // when the contact's or the filter's times are not RFC 3339.
    std::optional<std::string_view> refusal(const model::Qso& contact, bool confirmed) const;

    // ---- over a log (evaluate.cpp) --------------------------------------------
    Evaluation evaluate_judged(std::span<const model::QsoView> views, const Judge& judge) const;
    // For several judges and packs over one set of views: the order and the
    // input digest worked out once.
    Evaluation evaluate_judged(const PreparedInput& input, const Judge& judge) const;
    // A program report's runs in one pass over the input: each contact checked,
    // judged, filtered and keyed once (see GroupedRuns). `group_of` holds, per
    // view of `input.sorted`, its group's index below `groups`, or NO_GROUP.
    GroupedRuns evaluate_grouped(const PreparedInput& input, const Judge& credit, const Judge& recorded_or_sourced,
                                 std::span<const std::uint32_t> group_of, std::size_t groups) const;
    // Recorded confirmations, or a view id in `confirmed_ids`.
    Evaluation evaluate_with(std::span<const model::QsoView> views, const std::set<base::Uuid>& confirmed_ids) const;
    // Recorded confirmations only.
    Evaluation evaluate_local(std::span<const model::QsoView> views) const;
    // The pack's own credit rule over the known sources.
    Evaluation evaluate_credited(std::span<const model::QsoView> views, const SourceMap& sources) const;

    // The level of the rule language the pack uses.
    std::string_view engine() const noexcept;

    friend bool operator==(const RulePack&, const RulePack&) = default;
};

struct Evaluation {
    std::string pack_digest;
    std::string input_digest;
    std::string engine;
    std::string publisher;
    std::string trust;
    std::uint64_t units = 0;
    std::uint64_t multiplier = 1;
    std::uint64_t score = 0;
    bool achieved = false;
    std::uint64_t missing_score = 0;
    std::vector<std::string> missing_calls;
    std::vector<base::Uuid> included;
    std::map<base::Uuid, std::string> excluded;
    bool complete = true;

    // The fourteen keys, all required; keys it does not know are passed over,
    // so a report written by a newer program still reads. Also the array of
    // the fourteen values.
    static Evaluation read(json::Input& in);
    static Evaluation from_text(std::string_view text) { return json::read_text<Evaluation>(text); }
    // The value tree and compact text (inside program reports).
    void write(json::Writer& w) const;
    friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

// The views of one evaluation in id order, with the digest of that list. Holds
// pointers into the views handed to prepare(), which must outlive it.
struct PreparedInput {
    std::vector<const model::QsoView*> sorted;
    std::string input_digest;
    // Every current contact among the views has passed Qso::validate (an earlier
    // run over them did it): the runs skip it. A caller sets it, never prepare.
    bool validated = false;
};

// Three runs of one pack over one input, whole and per group of its views (the
// bands of a program report), each equal to what evaluate_judged gives over the
// same views (their ids unique, as in any log):
//   credited  the pack, judged by `credit`;
//   recorded  the pack, judged by `recorded_or_sourced`;
//   worked    the pack with confirmed_only off, which needs no judge.
struct GroupedRuns {
    static constexpr std::uint32_t NO_GROUP = UINT32_MAX;
    // A view's outcome in its own group's runs.
    static constexpr std::uint8_t CREDITED = 1, RECORDED = 2, WORKED = 4, WORKED_DUPLICATE = 8;

    struct Group {
        std::uint64_t credited = 0, recorded = 0, worked = 0;  // scores
        // Views the worked run counted or refused as a duplicate scoring key.
        std::uint64_t worked_listed = 0;
    };

    Evaluation credited;  // the whole input's credited run, in full
    std::uint64_t recorded_score = 0, worked_score = 0;
    std::vector<Group> groups;
    std::vector<std::uint8_t> marks;  // per view of the input, in its order
};

// Sorts (stably, by id) only when the views are not already in id order, and
// streams their canonical text into the digest without building the whole
// array's text.
PreparedInput prepare(std::span<const model::QsoView> views);
// The same over views held elsewhere (a cache's shared views), without copying
// them. Without `digest` the input digest is left empty: for runs whose
// evaluation's digest nobody reads, since it costs a canonical text per view.
PreparedInput prepare(std::span<const model::QsoView* const> views, bool digest = true);

// ---- dimensions of one contact (dimensions.cpp) ---------------------------------
// The WPX prefix of a call sign.
std::optional<std::string> wpx_prefix(std::string_view call);
// The prefix of one call-sign segment: up to its last digit, when only letters follow.
std::optional<std::string> call_prefix(std::string_view segment);
// Whether a pack for `program` takes references of `other`: the same name in
// any ASCII case, or a WWFF pack and a programme of the WWFF family.
bool covers(std::string_view program, std::string_view other);
bool wwff_family(std::string_view program);

// ---- collections of channels for desktop results (value tree) --------------------
void write_channel_lists(json::Writer& w, std::span<const std::vector<Channel>> lists);
void write_channel_set(json::Writer& w, const std::set<Channel>& channels);

}  // namespace kelvorn::rules

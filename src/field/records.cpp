/*
 * Converts field-mode records between JSON and their C++ structs. Reading is table-driven: a field
 * table and its shape go to json::read_record, which calls back with a field's position in that
 * table, and the switch in the callback reads the value into the matching member. Activation and
 * Draft go both ways, Correction is only read, and Contact, State and Correspondent are only
 * written. The write methods spell their keys by hand, so a key renamed in a table must be renamed
 * in the writer too, or stored records no longer read back.
 */
#include <array>

#include "field/field.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/records_member.hpp"
#include "json/uuid.hpp"

namespace kelvorn::field {

namespace {

// Indexed by the numeric value of Phase in both directions, so the order must follow the enum:
// paused has the value 1 and PHASES[1] is "paused". Swapping two names would change the meaning of
// activations already stored.
constexpr std::string_view PHASES[] = {"active", "paused", "finished"};

constexpr std::array<json::FieldRule, 5> ACTIVATION_FIELDS{{
    {"id", true, false},
    {"profile_id", true, false},
    {"name", true, false},
    {"started_at", true, false},
    {"phase", true, false},
}};
constexpr json::RecordShape ACTIVATION_SHAPE{"struct Activation", ACTIVATION_FIELDS, true};

constexpr std::array<json::FieldRule, 5> DRAFT_FIELDS{{
    {"id", true, false},
    {"activation_id", true, false},
    {"revision", true, false},
    {"operating", true, false},
    {"entry", true, false},
}};
constexpr json::RecordShape DRAFT_SHAPE{"struct Draft", DRAFT_FIELDS, true};

// Only "with" carries the reverse flags, and only its case in Correction::read has a branch for
// null.
constexpr std::array<json::FieldRule, 8> CORRECTION_FIELDS{{
    {"call", true, false},
    {"rst_sent", true, false},
    {"rst_rcvd", true, false},
    {"gridsquare", true, false},
    {"name", true, false},
    {"qth", true, false},
    {"comment", true, false},
    {"with", false, true},
}};
// Leaves out the closing true that the two stored shapes pass, so a misspelt key in a correction
// is refused instead of being dropped unnoticed.
constexpr json::RecordShape CORRECTION_SHAPE{"struct Correction", CORRECTION_FIELDS};

template <class T>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& item) {
    // The key is written for an empty optional too, with null as its value, so the object has the
    // same members whatever the state.
    w.key(key);
    if (item)
        item->write(w);
    else
        w.null();
}

}  // namespace

Phase read_phase(json::Input& in) { return static_cast<Phase>(in.read_enum(PHASES)); }

// The phase must be one of the enumerators, since the cast indexes PHASES directly; read_phase
// yields only such values.
std::string_view phase_name(Phase phase) noexcept { return PHASES[static_cast<std::size_t>(phase)]; }

Activation Activation::read(json::Input& in) {
    Activation a;
    // The cases follow ACTIVATION_FIELDS by position, 0 for id up to 4 for phase. A sixth table
    // entry would make positions 4 and 5 both land in default, so table and switch change
    // together.
    json::read_record(in, ACTIVATION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: a.id = json::read_uuid(in); break;
            case 1: a.profile_id = json::read_uuid(in); break;
            case 2: in.read_string(a.name, "a string"); break;
            case 3: in.read_string(a.started_at, "a string"); break;
            default: a.phase = read_phase(in); break;
        }
    });
    return a;
}

void Activation::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    json::write_uuid_member(w, "profile_id", profile_id);
    w.member("name", name);
    w.member("started_at", started_at);
    w.member("phase", phase_name(phase));
    w.end_object();
}

Draft Draft::read(json::Input& in) {
    Draft d;
    json::read_record(in, DRAFT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: d.id = json::read_uuid(in); break;
            case 1: d.activation_id = json::read_uuid(in); break;
            // Accepts the whole unsigned 64-bit range; "u64" is the type name handed to the reader
            // for its messages.
            case 2: d.revision = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 3: d.operating = operating::Operating::read(in); break;
            default: d.entry = operating::Entry::read(in); break;
        }
    });
    return d;
}

void Draft::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    json::write_uuid_member(w, "activation_id", activation_id);
    w.key("revision");
    w.u64(revision);
    w.key("operating");
    operating.write(w);
    w.key("entry");
    entry.write(w);
    w.end_object();
}

Correction Correction::read(json::Input& in) {
    Correction c;
    json::read_record(in, CORRECTION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(c.call, "a string"); break;
            case 1: in.read_string(c.rst_sent, "a string"); break;
            case 2: in.read_string(c.rst_rcvd, "a string"); break;
            case 3: in.read_string(c.gridsquare, "a string"); break;
            case 4: in.read_string(c.name, "a string"); break;
            case 5: in.read_string(c.qth, "a string"); break;
            case 6: in.read_string(c.comment, "a string"); break;
            default:
                // A null leaves the optional empty, just as an absent key does, while an empty
                // string is stored as a present value. The two stay distinct for whoever applies
                // the correction.
                if (in.take_null())
                    c.with.reset();
                else
                    c.with = in.read_string("a string");
                break;
        }
    });
    return c;
}

void Contact::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    w.key("qso");
    qso.write(w);
    w.end_object();
}

void State::write(json::Writer& w) const {
    w.begin_object();
    w.key("revision");
    // This revision is written as a signed number, unlike the unsigned counts below and the
    // revision of a Draft.
    w.i64(revision);
    json::write_records(w, "profiles", profiles);
    json::write_records(w, "sessions", sessions);
    write_optional(w, "current", current);
    write_optional(w, "draft", draft);
    json::write_records(w, "recent", recent);
    w.key("count");
    w.u64(count);
    json::write_records(w, "progress", progress);
    w.key("today");
    w.u64(today);
    w.end_object();
}

void Correspondent::write(json::Writer& w) const {
    w.begin_object();
    w.key("count");
    w.u64(count);
    w.key("in_activation");
    w.u64(in_activation);
    w.key("b4");
    w.u64(b4);
    w.key("today");
    w.u64(today);
    json::write_records(w, "recent", recent);
    w.end_object();
}

}  // namespace kelvorn::field

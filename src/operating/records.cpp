/*
 * Converts operating contexts, contact entries, signed preset records, presets and activities to
 * and from JSON. Each reader starts from a default-constructed struct and hands json::read_record
 * a field table plus a callback; the callback receives a row number of that table and reads the
 * value into the matching member. Readers nest: a preset record reads a context, which reads
 * radios, which read their antennas, all from the same Input. Writers mirror this by passing one
 * Writer down. Row order in the tables and case numbers in the readers therefore have to change
 * together.
 */
#include <array>
#include <cstdint>

#include "json/json.hpp"
#include "json/uuid.hpp"
#include "operating/operating.hpp"

namespace kelvorn::operating {

namespace {

// Every member of the context records may be absent, in either form, so an older
// stored context or a shorter positional form reads with defaults.
constexpr std::array<json::FieldRule, 2> ANTENNA_FIELDS{{
    {"name", false, true},
    {"bands", false, true},
}};
constexpr json::RecordShape ANTENNA_SHAPE{"struct Antenna", ANTENNA_FIELDS};

// Rows 0, 1 and 2 are the indexes that RadioEquipment::read switches on.
constexpr std::array<json::FieldRule, 3> RADIO_FIELDS{{
    {"name", false, true},
    {"power", false, true},
    {"antennas", false, true},
}};
constexpr json::RecordShape RADIO_SHAPE{"struct RadioEquipment", RADIO_FIELDS};

// The row number is the case number in Operating::read: frequency_hz is row 6, serial row 9, icon
// row 23. New rows belong at the end, because a row inserted earlier would shift the cases after
// it and also change what each place means in a stored positional form.
constexpr std::array<json::FieldRule, 24> OPERATING_FIELDS{{
    {"station_callsign", false, true},
    {"operator", false, true},
    {"my_gridsquare", false, true},
    {"band", false, true},
    {"mode", false, true},
    {"submode", false, true},
    {"frequency_hz", false, true},
    {"references", false, true},
    {"contest_id", false, true},
    {"serial", false, true},
    {"tx_pwr", false, true},
    {"my_rig", false, true},
    {"my_antenna", false, true},
    {"my_city", false, true},
    {"my_name", false, true},
    {"my_country", false, true},
    {"my_dxcc", false, true},
    {"rig_choices", false, true},
    {"antenna_choices", false, true},
    {"equipment", false, true},
    {"antenna_manual", false, true},
    {"antenna_custom", false, true},
    {"rig_custom", false, true},
    {"icon", false, true},
}};
constexpr json::RecordShape OPERATING_SHAPE{"struct Operating", OPERATING_FIELDS};

// Numbered from 0 for Entry::read, so mode is row 6 and start_utc row 7, the two that may hold
// null. Append new rows here as well, for the same positional reason as in the context table.
constexpr std::array<json::FieldRule, 13> ENTRY_FIELDS{{
    {"call", false, true},
    {"rst_sent", false, true},
    {"rst_rcvd", false, true},
    {"their_reference", false, true},
    {"remote_references", false, true},
    {"exchange_received", false, true},
    {"mode", false, true},
    {"start_utc", false, true},
    {"comment", false, true},
    {"gridsquare", false, true},
    {"name", false, true},
    {"qth", false, true},
    {"fields", false, true},
}};
constexpr json::RecordShape ENTRY_SHAPE{"struct Entry", ENTRY_FIELDS};

// A signed record is read whole or not at all: a version missing a member would
// digest differently from the one its device signed.
constexpr std::array<json::FieldRule, 7> PRESET_FIELDS{{
    {"collection", true, false},
    {"id", true, false},
    {"device", true, false},
    {"updated_at", true, false},
    {"deleted", true, false},
    {"name", true, false},
    {"operating", true, false},
}};
constexpr json::RecordShape PRESET_SHAPE{"struct PresetRecord", PRESET_FIELDS};

constexpr std::array<json::FieldRule, 2> ACTIVITY_FIELDS{{
    {"id", true, false},
    {"name", true, false},
}};
constexpr json::RecordShape ACTIVITY_SHAPE{"struct Activity", ACTIVITY_FIELDS, true};

// Fills an existing string in place. It makes no provision for null itself; the optional members
// test take_null before they read.
void read_text(json::Input& in, std::string& out) { in.read_string(out, "a string"); }

std::vector<std::string> read_texts(json::Input& in) {
    std::vector<std::string> out;
    // The callback runs once per list element and must consume exactly that element, so an empty
    // list gives an empty vector.
    json::read_list(in, [&] { out.push_back(in.read_string("a string")); });
    return out;
}

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
    w.key(key);
    w.begin_array();
    for (const auto& t : texts) w.string(t);
    w.end_array();
}

// Keeps the key in the output even without a value, so an unset optional appears as null instead
// of vanishing. Entry::read turns that null back into an unset optional.
void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
    w.key(key);
    if (text) w.string(*text);
    else w.null();
}

}  // namespace

Antenna Antenna::read(json::Input& in) {
    Antenna a;
    // With two rows in the table, any index other than 0 means bands; a third row would need a
    // branch of its own or it would be read into bands.
    json::read_record(in, ANTENNA_SHAPE, [&](std::size_t i) {
        if (i == 0) read_text(in, a.name);
        else a.bands = read_texts(in);
    });
    return a;
}

void Antenna::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    write_texts(w, "bands", bands);
    w.end_object();
}

RadioEquipment RadioEquipment::read(json::Input& in) {
    RadioEquipment r;
    json::read_record(in, RADIO_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: read_text(in, r.name); break;
            case 1: read_text(in, r.power); break;
            default: {
                // Collected in a local list and then moved in, so the member is replaced as a
                // whole rather than appended to.
                std::vector<Antenna> antennas;
                json::read_list(in, [&] { antennas.push_back(Antenna::read(in)); });
                r.antennas = std::move(antennas);
            }
        }
    });
    return r;
}

void RadioEquipment::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    w.member("power", power);
    w.key("antennas");
    w.begin_array();
    for (const auto& a : antennas) a.write(w);
    w.end_array();
    w.end_object();
}

Operating Operating::read(json::Input& in) {
    Operating o;
    // The callback is what sets members, so one whose field is absent keeps the value the default
    // constructor gave it.
    json::read_record(in, OPERATING_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: read_text(in, o.station_callsign); break;
            case 1: read_text(in, o.operator_); break;
            case 2: read_text(in, o.my_gridsquare); break;
            case 3: read_text(in, o.band); break;
            case 4: read_text(in, o.mode); break;
            case 5: read_text(in, o.submode); break;
            case 6:
                // take_null has to come first: it consumes a null if there is one, and otherwise
                // leaves the value for read_unsigned. Null means no frequency, which differs from
                // a frequency of 0.
                if (in.take_null()) o.frequency_hz.reset();
                else o.frequency_hz = in.read_unsigned(UINT64_MAX, "u64");
                break;
            case 7: o.references = std::vector<model::Reference>(model::read_references(in)); break;
            case 8: read_text(in, o.contest_id); break;
            // The UINT32_MAX limit is what makes the narrowing cast lossless: 4294967295 fits,
            // while 4294967296 would wrap to 0 if it ever reached the cast.
            case 9: o.serial = static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); break;
            case 10: read_text(in, o.tx_pwr); break;
            case 11: read_text(in, o.my_rig); break;
            case 12: read_text(in, o.my_antenna); break;
            case 13: read_text(in, o.my_city); break;
            case 14: read_text(in, o.my_name); break;
            case 15: read_text(in, o.my_country); break;
            case 16: read_text(in, o.my_dxcc); break;
            case 17: o.rig_choices = read_texts(in); break;
            case 18: o.antenna_choices = read_texts(in); break;
            case 19: {
                std::vector<RadioEquipment> radios;
                json::read_list(in, [&] { radios.push_back(RadioEquipment::read(in)); });
                o.equipment = std::move(radios);
                break;
            }
            case 20: o.antenna_manual = in.read_bool(); break;
            case 21: o.antenna_custom = in.read_bool(); break;
            case 22: o.rig_custom = in.read_bool(); break;
            // Stands for row 23, icon. A row 24 added to the table without its own case would land
            // here and overwrite the icon.
            default: read_text(in, o.icon); break;
        }
    });
    return o;
}

// The first fourteen members, up to my_city, are written even when empty; the ten after them
// appear only when they hold something. Preset records embed this output, so changing the order or
// the conditions changes their JSON too.
void Operating::write(json::Writer& w) const {
    w.begin_object();
    w.member("station_callsign", station_callsign);
    w.member("operator", operator_);
    w.member("my_gridsquare", my_gridsquare);
    w.member("band", band);
    w.member("mode", mode);
    w.member("submode", submode);
    w.key("frequency_hz");
    // A set frequency of 0 is written as 0; only an unset one becomes null.
    if (frequency_hz) w.u64(*frequency_hz);
    else w.null();
    w.key("references");
    model::write_references(w, references);
    w.member("contest_id", contest_id);
    w.key("serial");
    w.u64(serial);
    w.member("tx_pwr", tx_pwr);
    w.member("my_rig", my_rig);
    w.member("my_antenna", my_antenna);
    w.member("my_city", my_city);
    // From here on an empty value is left out. The reader accepts its absence and falls back to
    // the default, so an empty text or list survives the round trip.
    if (!my_name.empty()) w.member("my_name", my_name);
    if (!my_country.empty()) w.member("my_country", my_country);
    if (!my_dxcc.empty()) w.member("my_dxcc", my_dxcc);
    if (!rig_choices.empty()) write_texts(w, "rig_choices", rig_choices);
    if (!antenna_choices.empty()) write_texts(w, "antenna_choices", antenna_choices);
    if (!equipment.empty()) {
        w.key("equipment");
        w.begin_array();
        for (const auto& r : equipment) r.write(w);
        w.end_array();
    }
    // The three flags are written only when true. A false flag comes back as the struct's default,
    // which has to be false for the round trip to hold.
    if (antenna_manual) { w.key("antenna_manual"); w.boolean(true); }
    if (antenna_custom) { w.key("antenna_custom"); w.boolean(true); }
    if (rig_custom) { w.key("rig_custom"); w.boolean(true); }
    if (!icon.empty()) w.member("icon", icon);
    w.end_object();
}

// The three entry points differ only in the source they take. The json:: prefix matters, since
// plain read_text in this file is the helper that fills one string.
Operating Operating::from_text(std::string_view text) { return json::read_text<Operating>(text); }
Operating Operating::from_bytes(std::string_view bytes) { return json::read_bytes<Operating>(bytes); }
Operating Operating::from_content(const json::Value& content) { return json::read_content<Operating>(content); }

Entry Entry::read(json::Input& in) {
    Entry e;
    json::read_record(in, ENTRY_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: read_text(in, e.call); break;
            case 1: read_text(in, e.rst_sent); break;
            case 2: read_text(in, e.rst_rcvd); break;
            case 3: read_text(in, e.their_reference); break;
            case 4: e.remote_references = std::vector<model::Reference>(model::read_references(in)); break;
            case 5: read_text(in, e.exchange_received); break;
            case 6:
                if (in.take_null()) e.mode.reset();
                else e.mode = in.read_string("a string");
                break;
            case 7:
                // Same order as for mode: test for null, then read. The time is kept as the text
                // received and is not parsed here.
                if (in.take_null()) e.start_utc.reset();
                else e.start_utc = in.read_string("a string");
                break;
            case 8: read_text(in, e.comment); break;
            case 9: read_text(in, e.gridsquare); break;
            case 10: read_text(in, e.name); break;
            case 11: read_text(in, e.qth); break;
            default: {
                std::map<std::string, std::string> fields;
                // fields[key] creates an empty entry and passes its string to be filled, so a key
                // delivered twice would use the same entry instead of adding a second.
                json::read_map(in, [&](const std::string& key) { read_text(in, fields[key]); });
                e.fields = std::move(fields);
            }
        }
    });
    return e;
}

// Unlike a context, an entry writes all thirteen members whatever they hold: empty texts as empty
// strings, unset optionals as null.
void Entry::write(json::Writer& w) const {
    w.begin_object();
    w.member("call", call);
    w.member("rst_sent", rst_sent);
    w.member("rst_rcvd", rst_rcvd);
    w.member("their_reference", their_reference);
    w.key("remote_references");
    model::write_references(w, remote_references);
    w.member("exchange_received", exchange_received);
    write_optional_text(w, "mode", mode);
    write_optional_text(w, "start_utc", start_utc);
    w.member("comment", comment);
    w.member("gridsquare", gridsquare);
    w.member("name", name);
    w.member("qth", qth);
    w.key("fields");
    w.begin_object();
    // The map yields its pairs sorted by key, so fields read as b, a are written as a, b; the
    // input order is not kept.
    for (const auto& [k, v] : fields) w.member(k, v);
    w.end_object();
    w.end_object();
}

Entry Entry::from_text(std::string_view text) { return json::read_text<Entry>(text); }
Entry Entry::from_bytes(std::string_view bytes) { return json::read_bytes<Entry>(bytes); }
Entry Entry::from_content(const json::Value& content) { return json::read_content<Entry>(content); }

PresetRecord PresetRecord::read(json::Input& in) {
    PresetRecord p;
    json::read_record(in, PRESET_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: p.collection = json::read_uuid(in); break;
            case 1: p.id = json::read_uuid(in); break;
            case 2: p.device = json::read_uuid(in); break;
            case 3: read_text(in, p.updated_at); break;
            case 4: p.deleted = in.read_bool(); break;
            case 5: read_text(in, p.name); break;
            // The nested context is read under its own table, where members may be absent; the
            // strict rule covers the seven members of the record itself.
            default: p.operating = Operating::read(in); break;
        }
    });
    return p;
}

// A deleted record is written with the same seven members as a live one, name and context
// included, because the reader requires them all.
void PresetRecord::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "collection", collection);
    json::write_uuid_member(w, "id", id);
    json::write_uuid_member(w, "device", device);
    w.member("updated_at", updated_at);
    w.key("deleted");
    w.boolean(deleted);
    w.member("name", name);
    w.key("operating");
    operating.write(w);
    w.end_object();
}

PresetRecord PresetRecord::from_text(std::string_view text) { return json::read_text<PresetRecord>(text); }
PresetRecord PresetRecord::from_bytes(std::string_view bytes) { return json::read_bytes<PresetRecord>(bytes); }
PresetRecord PresetRecord::from_content(const json::Value& content) {
    return json::read_content<PresetRecord>(content);
}

// The short form of a preset: id, name and context, without collection, device, updated_at or
// deleted. PresetRecord::read needs those four, so this output cannot be read back as a record.
void Preset::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    w.member("name", name);
    w.key("operating");
    operating.write(w);
    w.end_object();
}

// Both members are required by the table, so an activity is not filled in with defaults the way a
// context or an entry is.
Activity Activity::read(json::Input& in) {
    Activity a;
    json::read_record(in, ACTIVITY_SHAPE, [&](std::size_t i) {
        if (i == 0) a.id = json::read_uuid(in);
        else read_text(in, a.name);
    });
    return a;
}

void Activity::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    w.member("name", name);
    w.end_object();
}

Activity Activity::from_text(std::string_view text) { return json::read_text<Activity>(text); }
Activity Activity::from_content(const json::Value& content) { return json::read_content<Activity>(content); }

}  // namespace kelvorn::operating

/*
 * Turns the collection's records into JSON and back. Each read hands a field table to
 * json::read_record, whose callback gets a position in that table and reads one value into the
 * matching member. Each write emits the members by hand in the table's order, so table, switch and
 * writer have to change together. The values themselves are not judged here: a malformed key or
 * timestamp still reads as text, and validate is a separate step for settings and routes.
 */
#include "model/collection.hpp"

#include <array>

#include "json/json.hpp"
#include "json/uuid.hpp"

namespace kelvorn::model {

namespace {

// Declared order is the compact order, the positional order and the order of the
// expected keys in the unknown-key message. No member may be left off the end of
// the positional form, not even `through_hash`: peers write all four values.
constexpr std::array<json::FieldRule, 4> DEVICE_FIELDS{{
    {"id", true, false},
    {"name", true, false},
    {"signing_key", true, false},
    {"transport_key", true, false},
}};
constexpr json::RecordShape DEVICE_SHAPE{"struct Device", DEVICE_FIELDS};

// The position in this table is the case number in Grant::read: 0 is the collection, 1 the device.
// Swapping two rows without swapping the cases would send each value to the wrong reader.
constexpr std::array<json::FieldRule, 2> GRANT_FIELDS{{
    {"collection", true, false},
    {"device", true, false},
}};
constexpr json::RecordShape GRANT_SHAPE{"struct Grant", GRANT_FIELDS};

constexpr std::array<json::FieldRule, 2> CONTEXT_FIELDS{{
    {"collection", true, false},
    {"authority", true, false},
}};
constexpr json::RecordShape CONTEXT_SHAPE{"struct Context", CONTEXT_FIELDS};

// through_hash is the one field here that an object may leave out. The callback is then not run
// for it and the member keeps its default, so a missing hash and a null one read alike. The array
// form still needs all four values.
constexpr std::array<json::FieldRule, 4> REVOCATION_FIELDS{{
    {"collection", true, false},
    {"device", true, false},
    {"through_sequence", true, false},
    {"through_hash", false, false},
}};
constexpr json::RecordShape REVOCATION_SHAPE{"struct Revocation", REVOCATION_FIELDS};

// The device stands third here but second in a route, so the switches of the two records are not
// interchangeable.
constexpr std::array<json::FieldRule, 5> SETTING_FIELDS{{
    {"collection", true, false},
    {"key", true, false},
    {"device", true, false},
    {"updated_at", true, false},
    {"value", true, false},
}};
constexpr json::RecordShape SETTING_SHAPE{"struct SettingRecord", SETTING_FIELDS};

constexpr std::array<json::FieldRule, 4> ROUTE_FIELDS{{
    {"collection", true, false},
    {"device", true, false},
    {"updated_at", true, false},
    {"address", true, false},
}};
constexpr json::RecordShape ROUTE_SHAPE{"struct RouteRecord", ROUTE_FIELDS};

// Fills a member that already exists. Revocation's optional hash has no string to fill until one
// is read, so it uses the form of read_string that returns a value.
void read_text(json::Input& in, std::string& out) { in.read_string(out, "a string"); }

}  // namespace

Device Device::read(json::Input& in) {
    Device d;
    // The callback must consume exactly one value per call, since the input stands at that field's
    // value and the next field follows it.
    json::read_record(in, DEVICE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: d.id = json::read_uuid(in); break;
            case 1: read_text(in, d.name); break;
            case 2: read_text(in, d.signing_key); break;
            // Three of the four fields are plain strings, so the compiler would not notice the
            // signing and transport keys being exchanged. Neither is checked here for being hex or
            // for its length.
            default: read_text(in, d.transport_key); break;
        }
    });
    return d;
}

// These bytes also end up inside a signed grant, through Grant::write. Renaming or reordering a
// member would change what the authority's signature has to cover.
void Device::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    w.member("name", name);
    w.member("signing_key", signing_key);
    w.member("transport_key", transport_key);
    w.end_object();
}

Device Device::from_text(std::string_view text) { return json::read_text<Device>(text); }
Device Device::from_bytes(std::string_view bytes) { return json::read_bytes<Device>(bytes); }
Device Device::from_content(const json::Value& content) { return json::read_content<Device>(content); }

Grant Grant::read(json::Input& in) {
    Grant g;
    json::read_record(in, GRANT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: g.collection = json::read_uuid(in); break;
            // The nested device is read from the same input under its own shape, so its required
            // and unknown keys are judged by DEVICE_FIELDS and not by the grant's table.
            default: g.device = Device::read(in); break;
        }
    });
    return g;
}

void Grant::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "collection", collection);
    w.key("device");
    // The key has just been written, and this call supplies its value as a complete object.
    // Nothing else may be written between the two.
    device.write(w);
    w.end_object();
}

Grant Grant::from_text(std::string_view text) { return json::read_text<Grant>(text); }
Grant Grant::from_bytes(std::string_view bytes) { return json::read_bytes<Grant>(bytes); }
Grant Grant::from_content(const json::Value& content) { return json::read_content<Grant>(content); }

Context Context::read(json::Input& in) {
    Context c;
    json::read_record(in, CONTEXT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: c.collection = json::read_uuid(in); break;
            // The authority key is kept in the spelling it came in. As it is compared byte for
            // byte, "AB" and "ab" would count as two authorities, so no case folding belongs here.
            default: read_text(in, c.authority); break;
        }
    });
    return c;
}

void Context::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "collection", collection);
    w.member("authority", authority);
    w.end_object();
}

Context Context::from_text(std::string_view text) { return json::read_text<Context>(text); }
Context Context::from_content(const json::Value& content) { return json::read_content<Context>(content); }

// The tie between the two chain fields is not checked here: a sequence of 0 with a hash, or of 5
// without one, still reads. Code that relies on the tie has to test it.
Revocation Revocation::read(json::Input& in) {
    Revocation r;
    json::read_record(in, REVOCATION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: r.collection = json::read_uuid(in); break;
            case 1: r.device = json::read_uuid(in); break;
            // The whole unsigned 64-bit range is accepted, up to 18446744073709551615, and write
            // puts it out through u64, so no sequence is narrowed on the way.
            case 2: r.through_sequence = in.read_unsigned(UINT64_MAX, "u64"); break;
            default:
                // take_null has to come first: it consumes a null if one is there and otherwise
                // leaves the value for read_string, which accepts only a string.
                if (in.take_null()) r.through_hash.reset();
                else r.through_hash = in.read_string("a string");
                break;
        }
    });
    return r;
}

void Revocation::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "collection", collection);
    json::write_uuid_member(w, "device", device);
    w.key("through_sequence");
    w.u64(through_sequence);
    // Null rather than left out: the null is part of the signed bytes.
    w.key("through_hash");
    // For a device without events Store::revoke leaves the sequence at 0 and the hash unset, which
    // gives "through_sequence":0,"through_hash":null.
    if (through_hash) w.string(*through_hash);
    else w.null();
    w.end_object();
}

Revocation Revocation::from_text(std::string_view text) { return json::read_text<Revocation>(text); }
Revocation Revocation::from_bytes(std::string_view bytes) { return json::read_bytes<Revocation>(bytes); }
Revocation Revocation::from_content(const json::Value& content) {
    return json::read_content<Revocation>(content);
}

SettingRecord SettingRecord::read(json::Input& in) {
    SettingRecord s;
    json::read_record(in, SETTING_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: s.collection = json::read_uuid(in); break;
            case 1: read_text(in, s.key); break;
            case 2: s.device = json::read_uuid(in); break;
            // The timestamp stays text and is not parsed or normalised, so writing the record back
            // gives the same characters that were signed.
            case 3: read_text(in, s.updated_at); break;
            default: read_text(in, s.value); break;
        }
    });
    return s;
}

// All five members are written even when a text is empty, so an empty value appears as "" and
// stays distinct from a missing member, which read refuses.
void SettingRecord::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "collection", collection);
    w.member("key", key);
    json::write_uuid_member(w, "device", device);
    w.member("updated_at", updated_at);
    w.member("value", value);
    w.end_object();
}

SettingRecord SettingRecord::from_text(std::string_view text) { return json::read_text<SettingRecord>(text); }
SettingRecord SettingRecord::from_bytes(std::string_view bytes) { return json::read_bytes<SettingRecord>(bytes); }
SettingRecord SettingRecord::from_content(const json::Value& content) {
    return json::read_content<SettingRecord>(content);
}

RouteRecord RouteRecord::read(json::Input& in) {
    RouteRecord r;
    json::read_record(in, ROUTE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: r.collection = json::read_uuid(in); break;
            case 1: r.device = json::read_uuid(in); break;
            case 2: read_text(in, r.updated_at); break;
            default: read_text(in, r.address); break;
        }
    });
    return r;
}

// The member order is that of ROUTE_FIELDS, and the signature of the device that wrote the route
// covers the result.
void RouteRecord::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "collection", collection);
    json::write_uuid_member(w, "device", device);
    w.member("updated_at", updated_at);
    w.member("address", address);
    w.end_object();
}

RouteRecord RouteRecord::from_text(std::string_view text) { return json::read_text<RouteRecord>(text); }
RouteRecord RouteRecord::from_bytes(std::string_view bytes) { return json::read_bytes<RouteRecord>(bytes); }
RouteRecord RouteRecord::from_content(const json::Value& content) {
    return json::read_content<RouteRecord>(content);
}

// A plain Device picks this overload over the optional one because it needs no conversion.
void write_member(json::Writer& w, std::string_view key, const Device& device) {
    w.key(key);
    device.write(w);
}

void write_member(json::Writer& w, std::string_view key, const std::optional<Device>& device) {
    w.key(key);
    if (device) device->write(w);
    else w.null();
}

// There is no overload for a plain Context. Passing one converts it to a temporary optional, which
// copies the record when it is an lvalue.
void write_member(json::Writer& w, std::string_view key, const std::optional<Context>& context) {
    w.key(key);
    if (context) context->write(w);
    else w.null();
}

}  // namespace kelvorn::model

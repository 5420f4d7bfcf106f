/*
 * Reads and writes one contact as JSON, with its extra text fields held to a limit while they are
 * read. Qso::read starts from an empty contact and fills it by row of the field table, so a key
 * that may be absent simply leaves its member empty. Qso::write relies on that: it drops certain
 * empty members, which read back the same. Which keys are dropped is part of the signed bytes, so
 * the conditions there are as fixed as the key order.
 */
#include <array>

#include "json/json.hpp"
#include "model/model.hpp"

namespace kelvorn::model {

namespace {

// Declared order is the compact order and the positional order. The positional form
// must reach `frequency_hz`: `end_utc` and `frequency_hz` may be null there but not
// missing, so only the fields after it may be left off the end. `submode` has a
// default, which only matters for the length an error reports.
constexpr std::array<json::FieldRule, 16> QSO_FIELDS{{
    {"station_callsign", true, false},
    {"call", true, false},
    {"operator", true, false},
    {"start_utc", true, false},
    {"end_utc", false, false},
    {"band", true, false},
    {"mode", true, false},
    {"submode", false, true},
    {"frequency_hz", false, false},
    {"rst_sent", false, true},
    {"rst_rcvd", false, true},
    {"gridsquare", false, true},
    {"my_gridsquare", false, true},
    {"references", false, true},
    {"comment", false, true},
    {"fields", false, true},
}};

constexpr json::RecordShape QSO_SHAPE{"struct Qso", QSO_FIELDS};

}  // namespace

void read_text_map(json::Input& in, std::map<std::string, std::string>& out, std::size_t most,
                   std::string_view beyond) {
    // The name goes in before the size is checked, so a repeated name does not count twice. With a
    // limit of 128, the 129th distinct name fails before its value is read, and the map is left
    // holding that name with an empty value.
    json::read_map(in, [&](const std::string& name) {
        std::string& value = out[name];
        if (out.size() > most) in.fail(std::string(beyond));
        in.read_string(value, "a string");
    });
}

// Unlike the std::map form, this one checks before it inserts, so a refused name never enters the
// map. At 128 of 128 names, a name already held still passes and has its value replaced. One value
// buffer serves all entries.
void read_text_map(json::Input& in, base::TextMap& out, std::size_t most, std::string_view beyond) {
    std::string value;
    json::read_map(in, [&](const std::string& name) {
        // Refused before its value is read, as one name too many.
        if (out.size() >= most && !out.contains(name)) in.fail(std::string(beyond));
        in.read_string(value, "a string");
        // Room for a few short ones at once: most contacts hold a handful.
        if (out.empty()) out.reserve(8, 128);
        out.insert_or_assign(name, value);
    });
}

Qso Qso::read(json::Input& in) {
    Qso q;
    json::read_record(in, QSO_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(q.station_callsign, "a string"); break;
            case 1: in.read_string(q.call, "a string"); break;
            case 2: in.read_string(q.operator_, "a string"); break;
            case 3: in.read_string(q.start_utc, "a string"); break;
            case 4:
                // Null and a missing key both end as no value, and write then leaves the key out,
                // so a null read here is not written back as null.
                if (in.take_null()) q.end_utc.reset();
                else q.end_utc = in.read_string("a string");
                break;
            case 5: in.read_string(q.band, "a string"); break;
            case 6: in.read_string(q.mode, "a string"); break;
            case 7: in.read_string(q.submode, "a string"); break;
            case 8:
                // Zero is kept apart from null: 0 is written back as 0, an absent frequency as
                // null.
                if (in.take_null()) q.frequency_hz.reset();
                else q.frequency_hz = in.read_unsigned(UINT64_MAX, "u64");
                break;
            case 9: in.read_string(q.rst_sent, "a string"); break;
            case 10: in.read_string(q.rst_rcvd, "a string"); break;
            case 11: in.read_string(q.gridsquare, "a string"); break;
            case 12: in.read_string(q.my_gridsquare, "a string"); break;
            case 13: q.references = read_references(in); break;
            case 14: in.read_string(q.comment, "a string"); break;
            default: read_text_map(in, q.fields, MAX_EXTRA_FIELDS, TOO_MANY_FIELDS); break;
        }
    });
    return q;
}

void Qso::write(json::Writer& w) const {
    w.begin_object();
    w.member("station_callsign", station_callsign);
    w.member("call", call);
    w.member("operator", operator_);
    w.member("start_utc", start_utc);
    // Tests for presence, not for emptiness: an end_utc holding an empty string is still written,
    // while an empty submode below is dropped.
    if (end_utc) w.member("end_utc", *end_utc);
    w.member("band", band);
    w.member("mode", mode);
    if (!submode.empty()) w.member("submode", submode);
    // Written in every case, with null for no value, as are references and comment when empty;
    // dropping one of these keys would change the digest of contacts already signed.
    w.key("frequency_hz");
    if (frequency_hz) w.u64(*frequency_hz);
    else w.null();
    if (!rst_sent.empty()) w.member("rst_sent", rst_sent);
    if (!rst_rcvd.empty()) w.member("rst_rcvd", rst_rcvd);
    if (!gridsquare.empty()) w.member("gridsquare", gridsquare);
    if (!my_gridsquare.empty()) w.member("my_gridsquare", my_gridsquare);
    w.key("references");
    write_references(w, references);
    w.member("comment", comment);
    if (!fields.empty()) {
        w.key("fields");
        w.begin_object();
        // The map iterates in byte order of the names, so the same fields give the same bytes
        // whatever order they were added in.
        for (const auto& [name, value] : fields) w.member(name, value);
        w.end_object();
    }
    w.end_object();
}

Qso Qso::from_text(std::string_view text) { return json::read_text<Qso>(text); }
Qso Qso::from_bytes(std::string_view bytes) { return json::read_bytes<Qso>(bytes); }
Qso Qso::from_content(const json::Value& content) { return json::read_content<Qso>(content); }

}  // namespace kelvorn::model

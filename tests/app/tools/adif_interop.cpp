// The back end's side of the ADIF cross-checks with other programs' readers
// and writers (web/tests/interop): a real logbook in a folder of the caller's,
// driven through Desktop::execute as the page drives it.
//
//   kelvorn-adif-interop export FOLDER FIXTURE FILE   the fixture's contacts into a new
//                                                     logbook, exported to FILE; prints
//                                                     the stored contacts (JSON array)
//   kelvorn-adif-interop import FOLDER FILE           FILE imported into a new logbook;
//                                                     prints {"outcome", "contacts"}
//   kelvorn-adif-interop seed FOLDER CALL...          contacts of these calls, with no
//                                                     country fields, added to the logbook
//                                                     in FOLDER through the system's secure
//                                                     storage (a window test's keyring), as
//                                                     a peer's older contacts would arrive
//   kelvorn-adif-interop pack-body YAML_FILE          the canonical JSON of the rule pack
//                                                     the YAML holds, as a signer signs it
//   kelvorn-adif-interop package FOLDER BY_ACTIVITY BY_REFERENCE SIGNED_FILE
//                                                     about 200 contacts of two stations in a
//                                                     new logbook, published as two packages:
//                                                     the built-in by-activity recipe, and the
//                                                     signed pack of SIGNED_FILE by reference;
//                                                     prints the stored contacts by id
//   kelvorn-adif-interop decode LABEL                 the 128 upper bytes of a character
//                                                     set as the importer decodes them
//                                                     (JSON array, null where unmapped)
//
// FIXTURE is "rich" (letters outside ASCII, "<", line breaks, the program's own
// fields, references) or "ascii" (every standard field, nothing a strict
// reader of plain ADIF strings refuses).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "crypto/crypto.hpp"
#include "desktop/desktop.hpp"
#include "export/export.hpp"
#include "rules/rules.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "secure_store/secure_store.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace {

using namespace kelvorn;
namespace fs = std::filesystem;

model::Qso base(std::string call, std::string start) {
    model::Qso q;
    q.station_callsign = "SP5XYZ";
    q.operator_ = "SP5XYZ";
    q.call = std::move(call);
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "SSB";
    return q;
}

std::vector<model::Qso> fixture(std::string_view name) {
    std::vector<model::Qso> out;
    if (name == "rich") {
        model::Qso a = base("DL1ABC", "2024-05-01T09:05:00Z");
        a.comment = "Łódź <EOR> a<b\nsecond line";
        a.gridsquare = "JO62qm";
        a.frequency_hz = 14'200'100;
        a.rst_sent = "59";
        a.rst_rcvd = "57";
        a.fields = {{"QTH", "Łódź"},
                    {"NAME", "Zażółć"},
                    {"APP_KELVORN_ACTIVITY_ID", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                    {"APP_KELVORN_ACTIVITY_NAME", "Park Łęg"}};
        a.references = {{"POTA", "SP-0001", model::Side::remote}, {"SOTA", "SP/BZ-001", model::Side::local}};
        model::Qso b = base("OK2ZZ", "2024-05-01T10:00:30Z");
        b.mode = "CW";
        b.end_utc = "2024-05-01T10:02:00Z";
        b.fields = {{"NOTES", "line one\nline two"}, {"APP_KELVORN_CABRILLO_TX", "1"}};
        out = {a, b};
    } else if (name == "ascii") {
        model::Qso a = base("DL1ABC", "2024-05-01T09:05:00Z");
        a.end_utc = "2024-05-01T09:07:30Z";
        a.submode = "USB";
        a.frequency_hz = 14'200'100;
        a.rst_sent = "59";
        a.rst_rcvd = "57";
        a.gridsquare = "JO62qm";
        a.my_gridsquare = "KO02md";
        a.comment = "tnx fer QSO";
        a.fields = {{"NAME", "Hans"}, {"QTH", "Berlin"}, {"TX_PWR", "100"}, {"QSL_SENT", "N"}, {"CQZ", "14"},
                    {"DXCC", "230"}, {"CONT", "EU"}};
        model::Qso b = base("OK2ZZ", "2024-05-01T10:00:00Z");
        b.mode = "CW";
        b.band = "40m";
        b.frequency_hz = 7'025'000;
        b.fields = {{"NAME", "Jan"}, {"ITUZ", "28"}};
        out = {a, b};
    } else {
        throw Error("unknown fixture " + std::string(name));
    }
    return out;
}

std::shared_ptr<desktop::Desktop> logbook(const fs::path& folder) {
    static const auto secure = std::make_shared<secure_store::MemorySecureStore>();
    fs::create_directories(folder);
    (void)store::Store::init_with_secure_store(folder, "interop", true, secure);
    return desktop::Desktop::with_secure_store(folder, secure);
}

json::Value contacts(desktop::Desktop& d) {
    store::Store s = d.open();
    json::Value out = json::Value::array();
    for (const model::QsoView& v : s.views())
        if (const model::Qso* q = v.qso()) out.push(json::to_value(*q));
    return out;
}

json::Value path_request(std::string_view command, const fs::path& path) {
    json::Value r = json::Value::object();
    r.set("command", json::Value(command));
    r.set("path", json::Value(path.string()));
    return r;
}

constexpr std::string_view NEUTRAL_YAML =
    "# Built-in neutral ADIF recipes. No program eligibility or upload is implied.\n"
    "format: vizeroz/2\nid: kelvorn.adif\nname: Eksport ADIF\nversion: 1\nrole: participant\nexports:\n"
    "  - id: by-station\n    name: Według znaku nadawanego\n    format: adif\n    group_by: [station_call]\n"
    "    required_fields: [CALL, STATION_CALLSIGN, BAND, MODE, QSO_DATE, TIME_ON]\n"
    "  - id: by-activity\n    name: Według aktywności i daty UTC\n    format: adif\n"
    "    group_by: [station_call, activity, utc_date]\n"
    "    required_fields: [CALL, STATION_CALLSIGN, BAND, MODE, QSO_DATE, TIME_ON]\n";

// Two stations: SP5XYZ with ASCII-only contacts, SP9ABC with "Łódź", "<" and
// line breaks in its comments and a local POTA reference on every contact
// (one with two); activity ids and the program's own fields on all.
std::vector<model::Qso> package_contacts() {
    std::vector<model::Qso> out;
    for (int i = 0; i < 200; ++i) {
        const bool ascii = i % 2 == 0;
        model::Qso q = base(fmt::format("DL{}A{}", i % 10, static_cast<char>('A' + i % 26)),
                            fmt::format("2024-05-0{}T{:02}:{:02}:00Z", 1 + i % 3, i % 24, i % 60));
        q.station_callsign = q.operator_ = ascii ? "SP5XYZ" : "SP9ABC";
        q.mode = i % 3 == 0 ? "CW" : "SSB";
        q.rst_sent = "59";
        q.rst_rcvd = "57";
        q.fields["APP_KELVORN_ACTIVITY_ID"] = i % 4 < 2 ? "67e55044-10b1-426f-9247-bb680e5fe0c8" : "act-2";
        q.fields["APP_KELVORN_ACTIVITY_NAME"] = "Park";
        if (ascii) {
            q.comment = "tnx fer QSO " + std::to_string(i);
            q.fields["NAME"] = "Hans";
        } else {
            q.comment = i % 5 == 1 ? "Łódź <b>\nline two" : "a<b";
            q.references.push_back({"POTA", fmt::format("SP-{:04}", i % 3), model::Side::local});
            if (i == 1) q.references.push_back({"POTA", "SP-0009", model::Side::local});
            q.references.push_back({"SOTA", "SP/BZ-001", model::Side::remote});
        }
        out.push_back(std::move(q));
    }
    return out;
}

json::Value publish_request(std::string_view preview, const fs::path& folder) {
    json::Value r = json::Value::object();
    r.set("command", json::Value("publish_export"));
    r.set("preview", json::Value(preview));
    r.set("directory", json::Value(folder.string()));
    return r;
}

int package(const std::vector<std::string>& args) {
    auto d = logbook(args[1]);
    std::vector<base::Uuid> ids;
    {
        store::Store s = d->open();
        ids = s.create_contacts_with(package_contacts(), store::quiet);
        // A deleted contact, outside both packages by its station.
        model::Qso gone = base("OK1DEL", "2024-05-01T00:00:00Z");
        const base::Uuid id = s.create_contacts_with({gone}, store::quiet).front();
        s.create_event(id, model::Change::deletion(), s.raw_view(id).heads());
    }
    auto prepare = [&](json::Value source, std::string_view recipe, std::string_view station) {
        json::Value r = json::Value::object();
        r.set("command", json::Value("prepare_export"));
        r.set("source", std::move(source));
        r.set("recipe", json::Value(recipe));
        json::Value selection = json::Value::object();
        selection.set("station_callsign", json::Value(station));
        r.set("selection", std::move(selection));
        const json::Value m = d->execute(desktop::Request::from_value(std::move(r)));
        if (!m.find("ready")->as_bool()) throw Error("not ready: " + json::to_text(*m.find("issues")));
        return m.find("id")->as_string();
    };
    json::Value yaml = json::Value::object();
    yaml.set("kind", json::Value("yaml"));
    yaml.set("text", json::Value(std::string(NEUTRAL_YAML)));
    const std::string first = prepare(std::move(yaml), "by-activity", "");
    (void)d->execute(desktop::Request::from_value(publish_request(first, args[2])));
    const crypto::Signed<rules::RulePack> pack =
        crypto::Signed<rules::RulePack>::from_text(base::read_file(args[4], 1 << 20));
    json::Value signed_source = json::Value::object();
    signed_source.set("kind", json::Value("signed"));
    signed_source.set("pack", json::to_value(pack));
    signed_source.set("publisher", json::Value(pack.signer));
    const std::string second = prepare(std::move(signed_source), "by-reference", "SP9ABC");
    (void)d->execute(desktop::Request::from_value(publish_request(second, args[3])));
    store::Store s = d->open();
    json::Value out = json::Value::object();
    for (const model::QsoView& v : s.views())
        if (const model::Qso* q = v.qso()) out.set(v.id.to_string(), json::to_value(*q));
    std::cout << json::to_text(out) << "\n";
    return 0;
}

int run(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "pack-body") {
        std::cout << crypto::canonical(rules::RulePack::from_template(base::read_file(args[1], 1 << 20)));
        return 0;
    }
    if (args.size() == 5 && args[0] == "package") return package(args);
    if (args.size() == 4 && args[0] == "export") {
        auto d = logbook(args[1]);
        (void)d->open().create_contacts_with(fixture(args[2]), store::quiet);
        (void)d->execute(desktop::Request::from_value(path_request("export_adif", args[3])));
        std::cout << json::to_text(contacts(*d)) << "\n";
        return 0;
    }
    if (args.size() == 3 && args[0] == "import") {
        auto d = logbook(args[1]);
        json::Value out = json::Value::object();
        out.set("outcome", d->execute(desktop::Request::from_value(path_request("import_adif", args[2]))));
        out.set("contacts", contacts(*d));
        std::cout << json::to_text(out) << "\n";
        return 0;
    }
    if (args.size() >= 3 && args[0] == "seed") {
        store::Store s = store::Store::open_with_secure_store(args[1], std::make_shared<secure_store::SystemSecureStore>());
        std::vector<model::Qso> qsos;
        for (std::size_t i = 2; i < args.size(); ++i) {
            model::Qso q = base(args[i], "2024-06-0" + std::to_string(i % 9 + 1) + "T10:00:00Z");
            q.station_callsign = q.operator_ = "SP5ABC";
            qsos.push_back(std::move(q));
        }
        std::cout << s.create_contacts_with(std::move(qsos), store::quiet).size() << "\n";
        return 0;
    }
    if (args.size() == 2 && args[0] == "decode") {
        json::Value out = json::Value::array();
        for (int b = 0x80; b <= 0xFF; ++b) {
            const std::optional<std::string> text = unicode::decode_single_byte(std::string(1, char(b)), args[1]);
            out.push(text ? json::Value(*text) : json::Value());
        }
        std::cout << json::to_text(out) << "\n";
        return 0;
    }
    std::cerr << "usage: kelvorn-adif-interop export FOLDER FIXTURE FILE | import FOLDER FILE | seed FOLDER CALL... | "
                 "decode LABEL\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    projection::register_rebuild();
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Error& e) {
        std::cerr << "kelvorn-adif-interop: " << e.full_message() << "\n";
        return 1;
    }
}

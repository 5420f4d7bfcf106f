// Signed rule packs from outside: the same bytes as an envelope of JSON bytes
// and as a signed program file (the YAML path). A read envelope is checked; a
// body that passes is evaluated over a small fixed log, one contact of which
// holds hundreds of squares. Nothing may crash, and what was read writes back
// to text that reads as the same pack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/documents.hpp"
#include "json/json.hpp"
#include "rules/rules.hpp"
#include "rules/signed_pack.hpp"
#include "fault.hpp"

using namespace kelvorn;

using kelvorn::fuzz_support::fault;

namespace {

using Envelope = crypto::Signed<rules::RulePack>;

model::Qso contact(std::string call, std::string band, std::map<std::string, std::string> fields) {
    model::Qso q;
    q.station_callsign = q.operator_ = "SP1ABC";
    q.call = std::move(call);
    q.start_utc = "2024-05-01T12:00:00Z";
    q.band = std::move(band);
    q.mode = "CW";
    q.fields = std::move(fields);
    q.references = {{"POTA", "SP-0001", model::Side::remote}, {"SPFF", "SPFF-0002", model::Side::local}};
    return q;
}

const std::vector<model::QsoView>& log() {
    static const std::vector<model::QsoView> views = [] {
        std::string grids;
        for (int i = 0; i < 800; ++i) {
            char square[8];
            std::snprintf(square, sizeof square, "%c%c%02d", 'A' + i / 100 % 18, 'A' + i / 1800 % 18, i % 100);
            grids += (grids.empty() ? "" : ",") + std::string(square);
        }
        const std::vector<model::Qso> contacts = {
            contact("SP2A", "20m", {{"DXCC", "269"}, {"QSL_RCVD", "Y"}, {"NR", "7"}}),
            contact("DL1B/P", "40m", {{"DXCC", "230"}, {"LOTW_QSL_RCVD", "Y"}}),
            contact("SP3C", "2m", {{"VUCC_GRIDS", grids}}),
        };
        std::vector<model::QsoView> out;
        unsigned n = 0;
        for (const model::Qso& q : contacts) {
            model::QsoView v;
            v.id = base::Uuid(base::Uuid::Bytes{0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(++n)});
            v.variants.push_back(model::Variant{std::string(64, 'a'), base::Uuid(), model::Change::put(q)});
            out.push_back(std::move(v));
        }
        return out;
    }();
    return views;
}

void exercise(const Envelope& envelope) {
    const std::string compact = json::compact(envelope);
    if (!(Envelope::from_text(compact) == envelope)) fault("rule_pack", "compact text reads back different", compact);
    const std::string canonical = crypto::canonical(envelope.body);
    if (crypto::canonical(rules::RulePack::from_text(canonical)) != canonical) fault("rule_pack", "canonical text moved", canonical);
    try {
        rules::validate_signed(envelope);
    } catch (const Error&) {
    }
    try {
        envelope.body.validate();
    } catch (const Error&) {
        return;
    }
    try {
        (void)envelope.body.evaluate_local(log());
        (void)envelope.body.evaluate_credited(log(), {{log()[0].id, {"QRZ"}}});
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        exercise(Envelope::from_bytes(bytes));
    } catch (const Error&) {
    }
    try {
        exercise(crypto::read_program_file<rules::RulePack>(bytes));
    } catch (const Error&) {
    }
    return 0;
}

/*
 * Turns pairing probes and offers into compact JSON and back. Both parsers run a record shape over
 * the datagram, fill a fresh value field by field and then require the end of input; an Error on
 * the way becomes an empty result, so callers can try a parser on any datagram. A probe's id is
 * read as plain text and checked separately by valid_id().
 */
#include "desktop/network/discovery_datagrams.hpp"

#include <array>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/uuid.hpp"

namespace kelvorn::desktop {

namespace {

constexpr std::array<json::FieldRule, 1> PROBE_FIELDS{{{"kelvorn_pairing", true, false}}};
constexpr json::RecordShape PROBE_SHAPE{"struct PairingProbe", PROBE_FIELDS, false, true};
// The position in this list is the index that PairingOffer::parse switches on, so the two must
// change together.
constexpr std::array<json::FieldRule, 4> OFFER_FIELDS{{
    {"kelvorn_pairing", true, false},
    {"device", true, false},
    {"name", true, false},
    {"port", true, false},
}};
constexpr json::RecordShape OFFER_SHAPE{"struct PairingOffer", OFFER_FIELDS, false, true};

}  // namespace

std::optional<PairingProbe> PairingProbe::parse(std::string_view datagram) {
    try {
        json::StreamInput in(datagram);
        PairingProbe p;
        json::read_record(in, PROBE_SHAPE, [&](std::size_t) { in.read_string(p.id, "a string"); });
        in.finish();
        return p;
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool PairingProbe::valid_id() const noexcept {
    // Catches everything because the function is noexcept: an escaping exception would end the
    // process.
    try {
        (void)base::Uuid::parse(id);
        return true;
    } catch (...) {
        return false;
    }
}

std::string PairingProbe::text() const {
    json::CompactWriter w;
    w.begin_object();
    w.member("kelvorn_pairing", id);
    w.end_object();
    return w.take();
}

std::optional<PairingOffer> PairingOffer::parse(std::string_view datagram) {
    try {
        json::StreamInput in(datagram);
        PairingOffer o;
        json::read_record(in, OFFER_SHAPE, [&](std::size_t i) {
            switch (i) {
                case 0: in.read_string(o.probe, "a string"); break;
                case 1: o.device = json::read_uuid(in); break;
                case 2: in.read_string(o.name, "a string"); break;
                // The reader is given 65535 as its limit, so the cast cannot cut off a larger
                // number.
                default: o.port = static_cast<std::uint16_t>(in.read_unsigned(UINT16_MAX, "u16")); break;
            }
        });
        in.finish();
        return o;
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string PairingOffer::text() const {
    json::CompactWriter w;
    w.begin_object();
    w.member("kelvorn_pairing", probe);
    w.member("device", device.to_string());
    w.member("name", name);
    w.key("port");
    w.u64(port);
    w.end_object();
    return w.take();
}

}  // namespace kelvorn::desktop

// The claim record, its checks, the mode groups and the commitment.
#include <array>
#include <algorithm>

#include "base/error.hpp"
#include "claim/claim.hpp"
#include "claim/records.hpp"
#include "json/uuid.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::claim {

namespace {

// In the order of the ModeGroup enumerators, since to_string indexes by value and QsoClaim::read
// casts a name's position back: IMAGE is 3 both ways.
constexpr std::array<std::string_view, 5> GROUP_NAMES{"CW", "PHONE", "DATA", "IMAGE", "OTHER"};

struct Grouped {
    std::string_view mode;
    ModeGroup group;
};
// Modes stand in capitals because mode_group compares them with text already raised to capitals; a
// lower-case row would never match. validate works the group out from this table again, so moving
// a mode to another group would make claims already signed with the old one fail.
constexpr Grouped GROUPS[] = {
    {"CW", ModeGroup::CW},         {"AM", ModeGroup::PHONE},      {"FM", ModeGroup::PHONE},
    {"DV", ModeGroup::PHONE},      {"SSB", ModeGroup::PHONE},     {"USB", ModeGroup::PHONE},
    {"LSB", ModeGroup::PHONE},     {"PHONE", ModeGroup::PHONE},   {"FT8", ModeGroup::DATA},
    {"FT4", ModeGroup::DATA},      {"PSK", ModeGroup::DATA},      {"JS8", ModeGroup::DATA},
    {"JT9", ModeGroup::DATA},      {"RTTY", ModeGroup::DATA},     {"JT65", ModeGroup::DATA},
    {"MFSK", ModeGroup::DATA},     {"DATA", ModeGroup::DATA},     {"PSK31", ModeGroup::DATA},
    {"OLIVIA", ModeGroup::DATA},   {"DIGITAL", ModeGroup::DATA},  {"DIGITALVOICE", ModeGroup::DATA},
    {"ATV", ModeGroup::IMAGE},     {"FAX", ModeGroup::IMAGE},     {"SSTV", ModeGroup::IMAGE},
    {"IMAGE", ModeGroup::IMAGE},
};

constexpr json::FieldRule CONTEXT_FIELDS[] = {{"grid", false, true}};
constexpr json::RecordShape CONTEXT_SHAPE{"struct StationContext", CONTEXT_FIELDS};

// A row's position is the case number in QsoClaim::read, from format at 0 to source_qso_commitment
// at 12, which takes the default case.
constexpr json::FieldRule CLAIM_FIELDS[] = {
    {"format", true, false},
    {"claim_id", true, false},
    {"issuer_identity", true, false},
    {"issuer_callsign", true, false},
    {"counterparty_callsign", true, false},
    {"start_utc", true, false},
    {"frequency_hz", false, false},
    {"band", true, false},
    {"mode", true, false},
    {"mode_group", true, false},
    {"station_context", true, false},
    {"issued_at", true, false},
    {"source_qso_commitment", true, false},
};
constexpr json::RecordShape CLAIM_SHAPE{"struct QsoClaim", CLAIM_FIELDS};

constexpr std::uint64_t MAX_FREQUENCY_HZ = 1'000'000'000'000;

void read_claim_text(json::Input& in, std::string& out) { in.read_string(out, "a string"); }

bool ascii_alnum(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Refuses where normalize_call would mend: N0CALL/P passes, while n0call or a leading space fails.
// A byte outside ASCII fails too, as it lies in none of the ranges.
void check_callsign(std::string_view call) {
    const bool ok = !call.empty() && call.size() <= 32 && std::all_of(call.begin(), call.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
    });
    if (!ok) throw Error(i18n::text("znak wywoławczy to wielkie litery ASCII, cyfry albo / (od 1 do 32 znaków)", "callsigns must be uppercase ASCII, digits or / (1..32 characters)"));
}

}  // namespace

std::string_view to_string(ModeGroup group) noexcept { return GROUP_NAMES[static_cast<std::size_t>(group)]; }

// " ssb " becomes SSB and gives PHONE. PSK63 has no row and gives OTHER, though PSK and PSK31 are
// DATA, because no prefix is tried.
ModeGroup mode_group(std::string_view mode) {
    std::string text(unicode::trim(mode));
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const Grouped& g : GROUPS)
        if (g.mode == text) return g.group;
    return ModeGroup::OTHER;
}

StationContext StationContext::read(json::Input& in) {
    StationContext c;
    json::read_record(in, CONTEXT_SHAPE, [&](std::size_t) {
        // A null leaves the grid empty, just as a missing key does. The index is ignored because
        // the shape has one field.
        if (!in.take_null()) c.grid = in.read_string("a string");
    });
    return c;
}

void StationContext::write(json::Writer& w) const {
    w.begin_object();
    w.key("grid");
    if (grid)
        w.string(*grid);
    else
        w.null();
    w.end_object();
}

// Values are stored as read: a frequency of 0, or a mode_group that disagrees with the mode, gets
// through here and is refused by validate.
QsoClaim QsoClaim::read(json::Input& in) {
    QsoClaim c;
    json::read_record(in, CLAIM_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: read_claim_text(in, c.format); break;
            case 1: c.claim_id = json::read_uuid(in); break;
            case 2: read_claim_text(in, c.issuer_identity); break;
            case 3: read_claim_text(in, c.issuer_callsign); break;
            case 4: read_claim_text(in, c.counterparty_callsign); break;
            case 5: read_claim_text(in, c.start_utc); break;
            case 6:
                if (!in.take_null()) c.frequency_hz = in.read_unsigned(UINT64_MAX, "u64");
                break;
            case 7: read_claim_text(in, c.band); break;
            case 8: read_claim_text(in, c.mode); break;
            case 9: c.mode_group = static_cast<ModeGroup>(in.read_enum(GROUP_NAMES)); break;
            case 10: c.station_context = StationContext::read(in); break;
            case 11: read_claim_text(in, c.issued_at); break;
            default: read_claim_text(in, c.source_qso_commitment); break;
        }
    });
    return c;
}

void QsoClaim::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    json::write_uuid_member(w, "claim_id", claim_id);
    w.member("issuer_identity", issuer_identity);
    w.member("issuer_callsign", issuer_callsign);
    w.member("counterparty_callsign", counterparty_callsign);
    w.member("start_utc", start_utc);
    w.key("frequency_hz");
    if (frequency_hz)
        w.u64(*frequency_hz);
    else
        w.null();
    w.member("band", band);
    w.member("mode", mode);
    w.member("mode_group", to_string(mode_group));
    w.key("station_context");
    station_context.write(w);
    w.member("issued_at", issued_at);
    w.member("source_qso_commitment", source_qso_commitment);
    w.end_object();
}

QsoClaim QsoClaim::from_text(std::string_view text) { return json::read_text<QsoClaim>(text); }
QsoClaim QsoClaim::from_bytes(std::string_view bytes) { return json::read_bytes<QsoClaim>(bytes); }
QsoClaim QsoClaim::from_content(const json::Value& content) { return json::read_content<QsoClaim>(content); }

void QsoClaim::validate() const {
    if (format != CLAIM_FORMAT) throw kelvorn::fault("unsupported claim format");
    if (claim_id.is_nil()) throw kelvorn::fault("invalid claim id");
    // The key is parsed only for the error it throws when it is unusable; that error is passed on
    // beneath the claim's own message.
    try {
        (void)crypto::public_key(issuer_identity);
    } catch (const Error& e) {
        throw kelvorn::fault("invalid issuer identity", e);
    }
    check_callsign(issuer_callsign);
    check_callsign(counterparty_callsign);
    (void)check_utc(start_utc);
    (void)check_utc(issued_at);
    // Lengths are in bytes, and the band is not compared with the frequency.
    if (band.empty() || band.size() > 16) throw kelvorn::fault("invalid band");
    if (mode.empty() || mode.size() > 32) throw kelvorn::fault("invalid mode");
    // The qualifier is needed: inside the class the plain name mode_group is the field, which
    // hides the function.
    if (mode_group != claim::mode_group(mode)) throw kelvorn::fault("mode_group does not follow from mode");
    // Both ends are allowed: 1 Hz and MAX_FREQUENCY_HZ itself pass, one hertz more does not.
    if (frequency_hz && (*frequency_hz < 1 || *frequency_hz > MAX_FREQUENCY_HZ)) throw kelvorn::fault("invalid frequency");
    // A missing grid passes, but one given as empty text is refused, since the size must be 4 to 8
    // bytes.
    if (const std::optional<std::string>& grid = station_context.grid) {
        if (grid->size() < 4 || grid->size() > 8 || !std::all_of(grid->begin(), grid->end(), ascii_alnum))
            throw kelvorn::fault("invalid grid");
    }
    // Only the form is judged: working the value out again would take the salt and the contact,
    // which the claim does not carry.
    if (!hex_digits(source_qso_commitment, 64)) throw kelvorn::fault("invalid source QSO commitment");
}

// The parts and their order are fixed: swapping two, or changing a separator, gives another hash
// for the same contact, and commitments already in signed claims could no longer be reproduced.
std::string commitment(std::string_view salt, const base::Uuid& qso_id, const model::Qso& qso) {
    const std::string body = crypto::canonical(qso);
    const std::array<char, 36> id = qso_id.text();
    crypto::Sha256Stream hash;
    hash.update(crypto::tag::qso_commitment);
    // The length is spelled out because a view made from the bare literal would end at its zero
    // byte and add nothing. The zero marks where one part stops and the next begins.
    hash.update(std::string_view("\0", 1));
    hash.update(salt);
    hash.update(std::string_view("\0", 1));
    // The array holds just the 36 characters with no terminating zero, so its size goes along.
    hash.update(std::string_view(id.data(), id.size()));
    hash.update(std::string_view("\0", 1));
    hash.update(body);
    return hash.finish();
}

}  // namespace kelvorn::claim

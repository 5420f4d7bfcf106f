#include <charconv>
#include <map>

#include "adif/adif.hpp"
#include "model/validate.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::adif {

namespace {

// A national WWFF programme ("SPFF", "ONFF"): four characters ending in FF.
bool national_wwff(std::string_view upper) noexcept {
    return upper.size() >= 2 && upper.ends_with("FF") && unicode::count_characters(upper) == 4;
}

// Programs with reference fields of their own in ADIF, which the SIG pair is
// only a second home for.
bool own_field_program(std::string_view upper) noexcept {
    return upper == "SOTA" || upper == "POTA" || upper == "WWFF";
}

bool char_boundary(std::string_view text, std::size_t at) noexcept {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::string without(std::string_view text, char dropped) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != dropped) out += c;
    return out;
}

std::string prefixed(model::Side side, std::string_view name) {
    std::string out = side == model::Side::local ? "MY_" : "";
    out += name;
    return out;
}

std::string reference_field(model::Side side, std::string_view program) {
    std::string name(program);
    name += "_REF";
    return prefixed(side, name);
}

void write_references(std::string& out, const model::Qso& qso, const std::optional<std::string>& preferred,
                      std::vector<std::string>& written) {
    if (qso.references.empty()) return;
    const SigChoice remote = sig_pair(qso, model::Side::remote, preferred);
    const SigChoice local = sig_pair(qso, model::Side::local, preferred);
    bool remote_sig_written = false;
    bool local_sig_written = false;
    std::map<std::string, std::vector<std::string_view>> groups;

    for (std::size_t position = 0; position < qso.references.size(); ++position) {
        const model::Reference& ref = qso.references[position];
        const std::string program = unicode::to_upper(ref.program);
        const bool is_local = ref.side == model::Side::local;
        const SigChoice& choice = is_local ? local : remote;
        const auto* chosen_program = std::get_if<std::string>(&choice);
        const auto* chosen_position = std::get_if<std::size_t>(&choice);
        const bool in_pair = (chosen_program != nullptr && *chosen_program == program) ||
                             (chosen_position != nullptr && *chosen_position == position);
        bool& sig_written = is_local ? local_sig_written : remote_sig_written;
        if (in_pair && !sig_written) {
            const std::string sig = prefixed(ref.side, "SIG");
            adi_field(out, sig, program);
            written.push_back(sig);
            sig_written = true;
        }
        std::string group;
        if (own_field_program(program)) {
            group = reference_field(ref.side, program);
            if (in_pair) groups[prefixed(ref.side, "SIG_INFO")].push_back(ref.code);
        } else if (program == "IOTA") {
            group = prefixed(ref.side, "IOTA");
        } else if (national_wwff(program)) {
            group = prefixed(ref.side, "WWFF_REF");
        } else {
            group = in_pair ? prefixed(ref.side, "SIG_INFO") : reference_field(ref.side, program);
        }
        groups[group].push_back(ref.code);
    }

    std::string value;
    std::vector<std::string> seen;
    for (const auto& [name, codes] : groups) {
        value.clear();
        seen.clear();
        for (std::string_view code : codes) {
            std::string key = unicode::to_upper(unicode::trim(code));
            bool repeated = false;
            for (const std::string& s : seen) repeated = repeated || s == key;
            if (repeated) continue;
            seen.push_back(std::move(key));
            if (!value.empty()) value += ',';
            value += code;
        }
        adi_field(out, name, value);
        written.push_back(name);
    }
}

void write_qso(std::string& out, const model::Qso& qso, const std::optional<std::string>& preferred,
               std::vector<std::string>& written) {
    adi_field(out, "CALL", qso.call);
    adi_field(out, "STATION_CALLSIGN", qso.station_callsign);
    adi_field(out, "OPERATOR", qso.operator_);
    {
        const auto [date, time] = split_instant(qso.start_utc);
        adi_field(out, "QSO_DATE", date);
        adi_field(out, "TIME_ON", time);
    }
    if (qso.end_utc) {
        const auto [date, time] = split_instant(*qso.end_utc);
        adi_field(out, "QSO_DATE_OFF", date);
        adi_field(out, "TIME_OFF", time);
    }
    adi_field(out, "BAND", qso.band);
    adi_field(out, "MODE", qso.mode);
    adi_field(out, "SUBMODE", qso.submode);
    if (qso.frequency_hz) adi_field(out, "FREQ", megahertz(*qso.frequency_hz));
    adi_field(out, "RST_SENT", qso.rst_sent);
    adi_field(out, "RST_RCVD", qso.rst_rcvd);
    adi_field(out, "GRIDSQUARE", model::grid_case(qso.gridsquare));
    adi_field(out, "MY_GRIDSQUARE", model::grid_case(qso.my_gridsquare));
    adi_field(out, "COMMENT", qso.comment);
    written.clear();
    write_references(out, qso, preferred, written);
    for (const auto& [name, value] : qso.fields) {
        bool skip = false;
        for (const std::string& w : written) skip = skip || w == name;
        if (!skip) adi_field(out, name, value);
    }
    out += "<EOR>\n";
}

}  // namespace

void adi_field(std::string& out, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value.size()).ptr;
    out += '<';
    out += name;
    out += ':';
    out.append(digits, end);
    out += '>';
    out += value;
}

std::string megahertz(std::uint64_t hz) {
    std::string out = std::to_string(hz / 1'000'000);
    std::uint64_t rest = hz % 1'000'000;
    if (rest == 0) return out;
    std::string decimals(6, '0');
    for (int i = 5; i >= 0; --i, rest /= 10) decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
    while (decimals.back() == '0') decimals.pop_back();
    out += '.';
    out += decimals;
    return out;
}

std::pair<std::string, std::string> split_instant(std::string_view instant) {
    std::pair<std::string, std::string> out;
    if (instant.size() >= 10 && char_boundary(instant, 10)) out.first = without(instant.substr(0, 10), '-');
    if (instant.size() >= 19 && char_boundary(instant, 11) && char_boundary(instant, 19))
        out.second = without(instant.substr(11, 8), ':');
    return out;
}

SigChoice sig_pair(const model::Qso& qso, model::Side side, const std::optional<std::string>& preferred) {
    if (preferred) {
        const std::string upper = unicode::to_upper(*preferred);
        if (upper != "IOTA" && !national_wwff(upper))
            for (const model::Reference& ref : qso.references)
                if (ref.side == side && unicode::equal_ascii_nocase(ref.program, *preferred)) return upper;
    }
    for (std::size_t i = 0; i < qso.references.size(); ++i) {
        const model::Reference& ref = qso.references[i];
        if (ref.side != side) continue;
        const std::string upper = unicode::to_upper(ref.program);
        if (!own_field_program(upper) && upper != "IOTA" && !national_wwff(upper)) return i;
    }
    const bool local = side == model::Side::local;
    if (qso.fields.contains(local ? "MY_SIG" : "SIG") || qso.fields.contains(local ? "MY_SIG_INFO" : "SIG_INFO"))
        return std::monostate{};
    for (const model::Reference& ref : qso.references)
        if (ref.side == side && unicode::equal_ascii_nocase(ref.program, "POTA")) return std::string("POTA");
    return std::monostate{};
}

std::string export_for(std::span<const model::Qso* const> qsos, std::string_view created,
                       const std::optional<std::string>& preferred_sig) {
    std::string out;
    // A contact line is rarely longer than this; one reservation saves the
    // repeated regrowth of a whole log's text.
    out.reserve(128 + qsos.size() * 192);
    out += "ADIF export from KELVorn\n";
    adi_field(out, "ADIF_VER", "3.1.5");
    adi_field(out, "PROGRAMID", "KELVorn");
    adi_field(out, "CREATED_TIMESTAMP", created);
    out += "<EOH>\n";
    std::vector<std::string> written;
    for (const model::Qso* qso : qsos) write_qso(out, *qso, preferred_sig, written);
    return out;
}

std::string export_for(const std::vector<model::Qso>& qsos, std::string_view created,
                       const std::optional<std::string>& preferred_sig) {
    std::vector<const model::Qso*> pointers;
    pointers.reserve(qsos.size());
    for (const model::Qso& qso : qsos) pointers.push_back(&qso);
    return export_for(std::span<const model::Qso* const>(pointers), created, preferred_sig);
}

}  // namespace kelvorn::adif

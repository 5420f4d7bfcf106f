/*
 * Reads, writes and stores references, each made of a program, a code and a side, as JSON objects.
 * The packed list joins the texts of its items in one string and keeps two end offsets per item,
 * the second also carrying the side in its LOCAL bit. Packed and single references go through the
 * same writer, so both forms give the same JSON.
 */
#include <array>
#include <stdexcept>

#include "json/json.hpp"
#include "model/model.hpp"

namespace kelvorn::model {

namespace {

// Indexed by the numeric value of Side in to_string and cast back from the index in read_side, so
// the order must match the enum's numbering.
constexpr std::array<std::string_view, 2> SIDE_NAMES{"local", "remote"};

// The position in this table is the index Reference::read switches on; reorder both together.
constexpr std::array<json::FieldRule, 3> REFERENCE_FIELDS{{
    {"program", true, false},
    {"code", true, false},
    {"side", true, false},
}};

constexpr json::RecordShape REFERENCE_SHAPE{"struct Reference", REFERENCE_FIELDS};

}  // namespace

std::string_view to_string(Side side) noexcept { return SIDE_NAMES[static_cast<std::size_t>(side)]; }

namespace {

void write_reference(json::Writer& w, std::string_view program, std::string_view code, Side side) {
    w.begin_object();
    w.member("program", program);
    w.member("code", code);
    w.member("side", to_string(side));
    w.end_object();
}

}  // namespace

Side read_side(json::Input& in) { return static_cast<Side>(in.read_enum(SIDE_NAMES)); }

Reference Reference::read(json::Input& in) {
    Reference r;
    json::read_record(in, REFERENCE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(r.program, "a string"); break;
            case 1: in.read_string(r.code, "a string"); break;
            default: r.side = read_side(in); break;
        }
    });
    return r;
}

void Reference::write(json::Writer& w) const { write_reference(w, program, code, side); }

void References::add(std::string_view program, std::string_view code, Side side) {
    // Adding "IOTA" and "EU-005" to an empty list stores ends 4 and 10. The limit keeps the LOCAL
    // bit clear in every offset, so it can hold the side.
    const std::size_t program_end = text_.size() + program.size();
    const std::size_t end = program_end + code.size();
    if (end >= LOCAL) throw std::length_error("references too large");
    text_.append(program);
    text_.append(code);
    ends_.push_back(static_cast<std::uint32_t>(program_end));
    ends_.push_back(static_cast<std::uint32_t>(end) | (side == Side::local ? LOCAL : 0));
}

void References::pop_back() noexcept {
    // The list must not be empty, or this subtraction wraps round.
    const std::size_t last = size() - 1;
    text_.resize(last == 0 ? 0 : code_end(last - 1));
    ends_.resize(2 * last);
}

void References::sort() {
    if (size() < 2) return;
    // Packed items differ in length and cannot be swapped in place, so they are sorted unpacked.
    std::vector<Reference> items(*this);
    std::stable_sort(items.begin(), items.end(), reference_before);
    *this = items;
}

References read_references(json::Input& in) {
    References refs;
    json::read_list_of_at_most(in, refs, MAX_REFERENCES, QSO_OVER_LIMITS, [&] { return Reference::read(in); });
    return refs;
}

void write_references(json::Writer& w, const std::vector<Reference>& refs) {
    w.begin_array();
    for (const Reference& r : refs) r.write(w);
    w.end_array();
}

void write_references(json::Writer& w, const References& refs) {
    w.begin_array();
    for (std::size_t i = 0; i < refs.size(); ++i) write_reference(w, refs.program(i), refs.code(i), refs.side(i));
    w.end_array();
}

}  // namespace kelvorn::model

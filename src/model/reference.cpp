#include <array>

#include "json/json.hpp"
#include "model/model.hpp"

namespace kelvorn::model {

namespace {

constexpr std::array<std::string_view, 2> SIDE_NAMES{"local", "remote"};

constexpr std::array<json::FieldRule, 3> REFERENCE_FIELDS{{
    {"program", true, false},
    {"code", true, false},
    {"side", true, false},
}};

constexpr json::RecordShape REFERENCE_SHAPE{"struct Reference", REFERENCE_FIELDS};

}  // namespace

std::string_view to_string(Side side) noexcept { return SIDE_NAMES[static_cast<std::size_t>(side)]; }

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

void Reference::write(json::Writer& w) const {
    w.begin_object();
    w.member("program", program);
    w.member("code", code);
    w.member("side", to_string(side));
    w.end_object();
}

std::vector<Reference> read_references(json::Input& in) {
    std::vector<Reference> refs;
    json::read_list_of_at_most(in, refs, MAX_REFERENCES, QSO_OVER_LIMITS, [&] { return Reference::read(in); });
    return refs;
}

void write_references(json::Writer& w, const std::vector<Reference>& refs) {
    w.begin_array();
    for (const Reference& r : refs) r.write(w);
    w.end_array();
}

}  // namespace kelvorn::model

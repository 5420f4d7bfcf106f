#include <array>
#include <vector>

#include "base/error.hpp"
#include "cty/cty.hpp"
#include "cty/embedded.hpp"
#include "json/json.hpp"

namespace kelvorn::cty {

namespace {

// One entry of the ADIF DXCC enumeration. Only the code and the name are read;
// other members ("deleted") are skipped, so the list may carry more than the
// back end needs.
struct Entity {
    std::string code;
    std::string name;

    static Entity read(json::Input& in);
};

constexpr std::array<json::FieldRule, 2> ENTITY_FIELDS{{
    {"code", true, false},
    {"name", true, false},
}};
constexpr json::RecordShape ENTITY_SHAPE{"struct Entity", ENTITY_FIELDS, true};

Entity Entity::read(json::Input& in) {
    Entity e;
    json::read_record(in, ENTITY_SHAPE, [&](std::size_t i) {
        if (i == 0) in.read_string(e.code, "a string");
        else in.read_string(e.name, "a string");
    });
    return e;
}

struct EntityList {
    std::vector<Entity> entities;

    static EntityList read(json::Input& in) {
        EntityList list;
        json::read_list(in, [&] { list.entities.push_back(Entity::read(in)); });
        return list;
    }
};

}  // namespace

EntityNames read_entity_names(std::string_view json_text) {
    EntityList list;
    try {
        list = json::read_text<EntityList>(json_text);
    } catch (const Error&) {
        // Without names the completion leaves COUNTRY as it is; nothing else
        // depends on them, so a broken list must not stop the program.
        return {};
    }
    EntityNames names;
    for (auto& e : list.entities) {
        if (e.code == "0") continue;
        names.insert_or_assign(std::move(e.code), std::move(e.name));
    }
    return names;
}

const EntityNames& entity_names() {
    static const EntityNames names = read_entity_names(embedded::entity_data());
    return names;
}

std::optional<std::string_view> entity_name(std::string_view code) {
    const auto& names = entity_names();
    const auto it = names.find(code);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace kelvorn::cty

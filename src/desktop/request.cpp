#include "desktop/request.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/core.h>

#include "json/record.hpp"
#include "json/value.hpp"

namespace kelvorn::desktop {

namespace {

constexpr std::string_view REQUEST_EXPECTED = "internally tagged enum Request";

// What the reader derives from the table once per process: the record names
// its messages use, the field rules of each record, the names by byte order.
struct Derived {
    std::array<std::string, COMMAND_COUNT> records;    // "Request::SetLookup"
    std::array<std::string, COMMAND_COUNT> expected;   // "struct variant Request::SetLookup"
    std::array<std::vector<json::FieldRule>, COMMAND_COUNT> rules;
    std::vector<std::pair<std::string_view, std::size_t>> by_name;

    Derived() {
        const auto& table = commands();
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            const CommandSpec& c = table[i];
            std::string camel;
            bool upper = true;
            for (char ch : c.name) {
                if (ch == '_') {
                    upper = true;
                    continue;
                }
                camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                upper = false;
            }
            records[i] = "Request::" + camel;
            expected[i] = "struct variant " + records[i];
            for (const FieldSpec& f : c.fields)
                // Only a field with a default may be left off the end of the
                // array form: an optional one left off would be read as none
                // where the caller may simply have miscounted, unless the field
                // says that none is what a short form means.
                rules[i].push_back(json::FieldRule{f.name, f.presence == Presence::required,
                                                   f.presence == Presence::defaulted || f.may_end});
            by_name.emplace_back(c.name, i);
        }
        std::sort(by_name.begin(), by_name.end());
    }
};

const Derived& derived() {
    static const Derived d;
    return d;
}

void read_field(json::Input& in, const FieldSpec& field, std::any& slot) {
    if (field.presence == Presence::optional && in.take_null()) {
        slot.reset();
        return;
    }
    if (field.type->raw) {
        json::Value v = in.read_value();
        if (v.is_null()) in.fail(json::msg::invalid_type("null", field.type->name));
        slot = std::move(v);
        return;
    }
    field.type->read(in, slot);
}

}  // namespace

std::optional<std::size_t> command_index(std::string_view name) {
    const auto& by_name = derived().by_name;
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    if (it == by_name.end() || it->first != name) return std::nullopt;
    return it->second;
}

const std::string& record_name(std::size_t index) { return derived().records.at(index); }

Error not_built(std::string_view capability, std::string_view command) {
    return Error(fmt::format("not built yet: {} (command `{}`)", capability, command), std::string(NOT_BUILT_MARKER));
}

namespace {

// The trees a request was read from hold its secrets as plain text: whatever
// the read made of them is wiped before its memory goes back.
struct WipedOnExit {
    json::Value& value;
    json::Value& content;
    ~WipedOnExit() {
        json::wipe(value);
        json::wipe(content);
    }
};

}  // namespace

Request Request::from_value(json::Value value) {
    json::Value content;
    const WipedOnExit wiped{value, content};
    value = json::normalized(std::move(value));
    const json::Value* tag = nullptr;
    bool array_form = false;
    if (value.is_object()) {
        json::Object rest;
        rest.reserve(value.as_object().size());
        for (json::Member& m : value.as_object()) {
            if (m.key == "command")
                tag = &m.value;
            else
                rest.push_back(std::move(m));
        }
        if (!tag) throw Error(json::msg::missing_field("command"));
        content = json::Value(std::move(rest));
    } else if (value.is_array()) {
        json::Array& items = value.as_array();
        if (items.empty()) throw Error(json::msg::missing_field("command"));
        tag = &items.front();
        json::Array rest;
        rest.reserve(items.size() - 1);
        for (std::size_t i = 1; i < items.size(); ++i) rest.push_back(std::move(items[i]));
        content = json::Value(std::move(rest));
        array_form = true;
    } else {
        throw Error(json::msg::invalid_type(json::msg::unexpected(value), REQUEST_EXPECTED));
    }
    // Only a plain string names a command: neither a number nor a {name: null} map.
    if (!tag->is_string()) throw Error(json::msg::invalid_type(json::msg::unexpected(*tag), "variant identifier"));
    const std::optional<std::size_t> index = command_index(tag->as_string());
    if (!index) throw Error(json::msg::unknown_variant(tag->as_string(), command_names()));

    const CommandSpec& cmd = commands()[*index];
    if (cmd.unit) {
        // Further keys of the object form are ignored; the array form takes none.
        if (array_form && !content.as_array().empty())
            throw Error(json::msg::invalid_length(content.as_array().size(), json::msg::elements_in_sequence(0)));
        return Request(*index, {});
    }

    std::vector<std::any> values(cmd.fields.size());
    for (std::size_t i = 0; i < cmd.fields.size(); ++i) {
        const FieldSpec& f = cmd.fields[i];
        if (f.presence != Presence::defaulted) continue;
        if (f.fill)
            f.fill(values[i]);
        else
            f.type->zero(values[i]);
    }
    const Derived& d = derived();
    json::TreeInput in(content);
    json::read_record(in, json::RecordShape{d.expected[*index], d.rules[*index]},
                      [&](std::size_t i) { read_field(in, cmd.fields[i], values[i]); });
    return Request(*index, std::move(values));
}

std::size_t Request::field_index(std::string_view field) const {
    const auto fields = command().fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == field) return i;
    throw Error(fmt::format("command `{}` has no field `{}`", name(), field), "internal");
}

void Request::wrong_type(std::string_view field, const std::type_info& asked) {
    throw Error(fmt::format("request field `{}` is not held as {}", field, asked.name()), "internal");
}

}  // namespace kelvorn::desktop

#pragma once
// The front end's one way into a logbook: a tagged JSON request naming one of
// the 139 commands, read strictly before anything runs.
//
// One table (commands.cpp) drives everything about a command: its tag, its
// position, its fields with their presence and reader, the path flags the
// shell's gate uses, whether a change signal follows it, whether it answers
// with the snapshot, whether the mobile entry passes it, and what a slot that
// is not built yet says. The handler of each command is not in the table: it
// is filled at run time into `Handlers` (handlers.hpp).
//
// A request keeps its fields type-erased, one std::any per field of its
// command, in table order. A command handler reads them by name:
//
//     const auto& page = req.get<LogPage>("page");
//     std::uint64_t limit = req.get<std::uint64_t>("limit");
//     std::optional<base::Uuid> id = req.maybe<base::Uuid>("id");   // optional fields
//     model::Qso qso = req.take<model::Qso>("qso");                 // moves it out
//
// Asking for a field the command does not have, or with another type than its
// reader gives, is a programming error: execute answers it as an internal error.
//
// The C++ type each field holds, by the field type named in commands.cpp:
//   text                 std::string          secret text     Secret
//   bool                 bool                 u16, u64        std::uint16_t, std::uint64_t
//   f64                  double               uuid            base::Uuid
//   list of text         std::vector<std::string>
//   list of uuid         std::vector<base::Uuid>
//   list of lists of uuid  std::vector<std::vector<base::Uuid>>
//   map of text          std::map<std::string, std::string>
//   list of (uuid, text) std::vector<std::pair<base::Uuid, std::string>>
//   LogFilter, Selection, LogPage, SortBy, CardVia, Draft   those records (log_records.hpp)
//   list of Channel      std::vector<Channel>  list of SpotProbe  std::vector<SpotProbe>
//   Qso                  model::Qso           list of Reference  std::vector<model::Reference>
//   Entry, Operating     operating::Entry, operating::Operating
//   struct Options       cabrillo::Options
//   Hardware             equipment::Hardware  rig::Preferences, rotor::Preferences, hamlib::Launch,
//                                             hamlib::Tool, LookupProvider (store::LookupProvider)
//   a record whose reader is not built yet ("struct SyncPreferences", ...): json::Value,
//   never null; a defaulted one is {} when absent. Its family replaces it with a
//   strict reader when it is built.
#include <any>
#include <array>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "json/input.hpp"
#include "json/value.hpp"

namespace kelvorn::desktop {

inline constexpr std::size_t COMMAND_COUNT = 139;

// Whether a change signal follows the command, decided before it runs.
enum class Notify : std::uint8_t {
    never,           // reads only
    unless_dry_run,  // mark_confirmation, assign_activity: not when "dry_run" is true
    log_entry,       // always, and a failure is recorded as the entry's settled rejection
    always,
};

// What the command answers: its handler's value, or the snapshot built after the
// handler's work (the handler's own value is then dropped).
enum class Answer : std::uint8_t { value, snapshot };

// What the restricted mobile entry does with the command.
enum class Mobile : std::uint8_t {
    refused,
    pass,             // handed to execute unchanged
    pass_then_check,  // handed to execute, then the stored sync preferences are checked
};

// A password, key or passphrase of a request. Shared, so that the record stays
// copyable; the bytes are wiped when the last copy goes.
struct Secret {
    std::shared_ptr<const base::SecretBuffer> buffer;
    std::string_view view() const noexcept { return buffer ? buffer->view() : std::string_view(); }
};

enum class Presence : std::uint8_t {
    required,   // the key must be given
    optional,   // may be absent or null: then the field holds no value (empty std::any)
    defaulted,  // may be absent, then takes its default; null is refused
};

// How one field's value is read and what its default is.
struct FieldType {
    // What the field holds; for a raw field the record it stands for ("struct
    // Options"), which a null is refused with.
    std::string_view name;
    void (*read)(json::Input&, std::any&);  // reads one value into the slot
    void (*zero)(std::any&);                // the default of a defaulted field
    // Held as json::Value until the record's own reader exists; any value but null.
    bool raw = false;
};

struct FieldSpec {
    std::string_view name;
    Presence presence;
    const FieldType* type;
    // The field names a file or folder: the shell's gate replaces a page's
    // dialog token in it with the chosen path, or refuses the request.
    bool path = false;
    // A default other than the type's own, for a defaulted field.
    void (*fill)(std::any&) = nullptr;
    // An optional field the array form may leave off its end (then none).
    bool may_end = false;
};

struct CommandSpec {
    std::string_view name;  // snake_case, as the tag holds it
    bool unit;              // carries no fields; further keys are ignored
    std::span<const FieldSpec> fields;
    Notify notify;
    Answer answer;
    Mobile mobile;
    // What an empty handler slot says it lacks: "not built yet: <capability> (command `<name>`)".
    std::string_view capability;
};

// The 139 commands in declaration order: the index is the position.
const std::array<CommandSpec, COMMAND_COUNT>& commands();
// The command of a name, or none.
std::optional<std::size_t> command_index(std::string_view name);
// "Request::" and the name in UpperCamelCase: "Request::SetLookup".
const std::string& record_name(std::size_t index);
// Every name in declaration order, as the unknown-variant message lists them.
std::span<const std::string_view> command_names();

// The marker of a log entry's failure that is settled for good: the front end
// drops the pending entry instead of retrying it. The error's message is the
// recorded rejection text; the command's own error is its cause.
inline constexpr std::string_view ENTRY_REJECTED = "entry-rejected";

// The marker of a command whose handler slot is not filled yet.
inline constexpr std::string_view NOT_BUILT_MARKER = "not-built";
Error not_built(std::string_view capability, std::string_view command);

class Request {
public:
    // Reads a request from a JSON value: the object form {"command": name, ...}
    // or the array form [name, field values in table order...]. The value is
    // normalized first (keys in byte order, the last repeat wins). Refusals are
    // the standard reader messages; nothing partial is returned. The value is
    // consumed: what is left of it is wiped, for the secrets it held.
    static Request from_value(json::Value value);

    std::size_t index() const noexcept { return index_; }
    const CommandSpec& command() const noexcept { return commands()[index_]; }
    std::string_view name() const noexcept { return command().name; }

    // The field's position in the command's table; an unknown name throws.
    std::size_t field_index(std::string_view field) const;
    // Whether the field holds a value: false only for an optional field left
    // out or given as null.
    bool has(std::string_view field) const { return values_[field_index(field)].has_value(); }

    template <class T>
    const T& get(std::string_view field) const {
        return cast<T>(values_[field_index(field)], field);
    }
    template <class T>
    T& get(std::string_view field) {
        return const_cast<T&>(cast<T>(values_[field_index(field)], field));
    }
    // Moves the value out; the field keeps a moved-from value.
    template <class T>
    T take(std::string_view field) {
        return std::move(get<T>(field));
    }
    // An optional field: none when it was absent or null.
    template <class T>
    std::optional<T> maybe(std::string_view field) const {
        const std::any& slot = values_[field_index(field)];
        if (!slot.has_value()) return std::nullopt;
        return cast<T>(slot, field);
    }
    // Replaces a field's value: the gate puts the chosen path in place of a token.
    void set(std::string_view field, std::any value) { values_[field_index(field)] = std::move(value); }

    // Every field's slot, in table order.
    std::span<std::any> values() noexcept { return values_; }
    std::span<const std::any> values() const noexcept { return values_; }

private:
    Request(std::size_t index, std::vector<std::any> values) : index_(index), values_(std::move(values)) {}

    template <class T>
    static const T& cast(const std::any& slot, std::string_view field) {
        const T* p = std::any_cast<T>(&slot);
        if (!p) wrong_type(field, typeid(T));
        return *p;
    }
    [[noreturn]] static void wrong_type(std::string_view field, const std::type_info& asked);

    std::size_t index_;
    std::vector<std::any> values_;
};

}  // namespace kelvorn::desktop

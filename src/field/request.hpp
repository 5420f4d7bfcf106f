#pragma once
// The field-mode request of a field client, as the IPC command field_request
// carries it: a tagged union of the thirteen commands, read strictly.
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "field/records.hpp"
#include "json/value.hpp"

namespace kelvorn::field {

// ---- the request -------------------------------------------------------------

namespace requests {
struct State {};
struct Start {
    base::Uuid profile;
};
struct Resume {
    base::Uuid activation;
};
struct Pause {};
struct Finish {};
struct SaveDraft {
    std::unique_ptr<Draft> draft;
};
struct Log {
    base::Uuid id;
    std::uint64_t revision = 0;
};
struct Context {
    std::string call;
};
struct Contacts {
    base::Uuid profile;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::string query;
    std::string grid;
    bool squares = false;
};
struct Map {
    base::Uuid profile;
};
struct Contact {
    base::Uuid id;
};
struct Trash {
    base::Uuid id;
    std::vector<std::string> expected_heads;
};
struct Correct {
    base::Uuid id;
    std::vector<std::string> expected_heads;
    std::unique_ptr<Correction> correction;
};
}  // namespace requests

// One field-mode request, tagged by "command"; the alternatives in the order of
// the reader's table (the unknown-command message lists them so).
struct Request {
    using Value = std::variant<requests::State, requests::Start, requests::Resume, requests::Pause,
                               requests::Finish, requests::SaveDraft, requests::Log, requests::Context,
                               requests::Contacts, requests::Map, requests::Contact, requests::Trash,
                               requests::Correct>;
    Value value;

    // The object form {"command": name, fields...} or the positional form
    // [name, fields in table order...], normalised first. Every field is
    // required and type-checked only (ranges are the commands'); an unknown
    // field is refused, except in state, pause and finish, which ignore the
    // members of an object but refuse a positional tail. Nothing partial is
    // returned.
    static Request from_value(json::Value value);

    std::string_view name() const noexcept;
    // Start, resume, pause, finish, log, trash and correct: the logbook may
    // have changed, whatever the outcome.
    bool announces() const noexcept;
};

}  // namespace kelvorn::field

#pragma once
// UUIDs inside JSON records. Every text form a peer or an older store may hold is
// read; only the hyphenated lowercase form is written, so that a record's
// canonical bytes and digest depend on the UUID's value alone.
#include <string_view>

#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::json {

// A string in one of the four UUID text forms. A string in none of them fails
// with the parser's "UUID parsing failed: …", placed just past the string.
base::Uuid read_uuid(Input& in);

// A map key that must be a UUID, as handed out by Input::next_key; refused with
// the same message, placed just past the key.
base::Uuid uuid_key(Input& in, std::string_view key);

void write_uuid(Writer& w, const base::Uuid& id);

// A member whose value is a UUID.
inline void write_uuid_member(Writer& w, std::string_view key, const base::Uuid& id) {
    w.key(key);
    write_uuid(w, id);
}

}  // namespace kelvorn::json

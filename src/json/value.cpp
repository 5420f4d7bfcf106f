#include "json/value.hpp"

#include <string.h>

#include <algorithm>
#include <new>

#include "json/json.hpp"

namespace kelvorn::json {

const Value* Value::find(std::string_view key) const {
    const auto& members = as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

Value& Value::set(std::string key, Value value) {
    auto& members = as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) {
            it->value = std::move(value);
            return it->value;
        }
    }
    members.push_back(Member{std::move(key), std::move(value)});
    return members.back().value;
}

Value& Value::push(Value value) {
    auto& items = as_array();
    items.push_back(std::move(value));
    return items.back();
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

void sort_members(Object& members) {
    bool sorted = true;
    for (std::size_t i = 1; i < members.size() && sorted; ++i) sorted = members[i - 1].key < members[i].key;
    if (sorted) return;
    if (members.size() <= 24) {
        // A record's few members: a stable insertion sort, which allocates nothing.
        for (std::size_t i = 1; i < members.size(); ++i) {
            if (!(members[i].key < members[i - 1].key)) continue;
            Member moving = std::move(members[i]);
            std::size_t j = i;
            for (; j > 0 && moving.key < members[j - 1].key; --j) members[j] = std::move(members[j - 1]);
            members[j] = std::move(moving);
        }
    } else {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& x, const Member& y) { return x.key < y.key; });
    }
    // Most objects repeat no key: then the sorted members are the answer.
    bool repeated = false;
    for (std::size_t i = 1; i < members.size() && !repeated; ++i) repeated = members[i - 1].key == members[i].key;
    if (!repeated) return;
    Object out;
    out.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        out.push_back(std::move(members[i]));
    }
    // The repeats dropped, and what the moves left, go wiped.
    for (Member& m : members) wipe(m);
    members = std::move(out);
}

void wipe(std::string& text) noexcept {
    ::explicit_bzero(text.data(), text.capacity());
    text.clear();
}

namespace {

// The room past the last element may hold what elements moved or dropped left.
template <class T>
void wipe_spare(std::vector<T>& items) noexcept {
    // A vector that never allocated has no storage to wipe, and a null pointer
    // may not be passed even with a length of 0.
    if (items.capacity() == items.size()) return;
    ::explicit_bzero(static_cast<void*>(items.data() + items.size()), (items.capacity() - items.size()) * sizeof(T));
}

}  // namespace

void wipe(Value& value) noexcept {
    switch (value.kind()) {
        case Kind::string: wipe(value.as_string()); break;
        case Kind::array:
            for (Value& item : value.as_array()) wipe(item);
            wipe_spare(value.as_array());
            break;
        case Kind::object:
            for (Member& m : value.as_object()) wipe(m);
            wipe_spare(value.as_object());
            break;
        default: break;
    }
    // A value that held a short string before its present kind (a sort moves
    // an integer over a moved-from string) keeps the string's bytes where the
    // present kind does not reach: it ends as null over zeroed storage.
    value.~Value();
    ::explicit_bzero(static_cast<void*>(&value), sizeof(Value));
    ::new (static_cast<void*>(&value)) Value();
}

void wipe(Member& member) noexcept {
    wipe(member.key);
    wipe(member.value);
}

Value normalized(Value value) {
    if (value.is_written()) return normalized(parse(value.as_written().joined()));
    if (value.is_array()) {
        for (auto& item : value.as_array()) item = normalized(std::move(item));
    } else if (value.is_object()) {
        auto& members = value.as_object();
        for (auto& m : members) m.value = normalized(std::move(m.value));
        sort_members(members);
    }
    return value;
}

}  // namespace kelvorn::json

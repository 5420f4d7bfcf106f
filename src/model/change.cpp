#include <array>

#include "base/error.hpp"
#include "json/json.hpp"
#include "model/event.hpp"

namespace kelvorn::model {

namespace {

constexpr std::array<std::string_view, 5> CHANGE_TAGS{"put", "delete", "restore", "purge", "confirm"};
constexpr std::array<std::string_view, 2> CHANGE_KEYS{"kind", "qso"};
constexpr std::string_view CHANGE_EXPECTED = "internally tagged enum Change";

// The key just handed out is "kind" (true) or "qso" (false); any other key is
// refused at once, before its value is looked at.
bool is_kind_key(json::Input& in, const std::string& key) {
    if (key == "kind") return true;
    if (key == "qso") return false;
    in.fail_record(json::msg::unknown_field(key, CHANGE_KEYS));
    return false;  // not reached: fail_record throws
}

ChangeKind read_tag(json::Input& in) { return static_cast<ChangeKind>(in.read_enum(CHANGE_TAGS)); }

// In the array form the tag is a plain string only: the one-key object form of
// a tag belongs to the object form of the change.
ChangeKind read_plain_tag(json::Input& in) {
    std::string name = in.read_string("variant identifier");
    for (std::size_t i = 0; i < CHANGE_TAGS.size(); ++i)
        if (CHANGE_TAGS[i] == name) return static_cast<ChangeKind>(i);
    in.fail(json::msg::unknown_variant(name, CHANGE_TAGS));
    return ChangeKind::put;  // not reached: fail throws
}

Change read_content(json::Input& in, ChangeKind kind) {
    switch (kind) {
        case ChangeKind::put: return Change::put(Qso::read(in));
        case ChangeKind::restore: return Change::restore(Qso::read(in));
        case ChangeKind::purge: return Change::purge(read_erased_events(in));
        case ChangeKind::confirm: return Change::confirm(Confirmation::read(in));
        case ChangeKind::delete_: break;
    }
    if (!in.take_null()) {
        const std::string found = in.skip_found();
        in.fail(json::msg::invalid_type(found, "null, as `delete` carries no content"));
    }
    return Change::deletion();
}

// Content that came before its tag, read with the readers of buffered content.
Change read_held(json::Input& in, ChangeKind kind, const json::HeldValue& held) {
    return json::read_held(in, held, [&](json::Input& content) { return read_content(content, kind); });
}

void expect_end(json::Input& in) {
    std::string key;
    if (in.next_key(key)) {
        is_kind_key(in, key);
        in.fail_record(json::msg::duplicate_field(key));
    }
    in.end_map();
}

}  // namespace

std::string_view to_string(ChangeKind kind) noexcept { return CHANGE_TAGS[static_cast<std::size_t>(kind)]; }

Change Change::put(Qso qso) {
    Change c;
    c.kind_ = ChangeKind::put;
    c.content_ = base::Boxed<Qso>(std::move(qso));
    return c;
}

Change Change::deletion() { return Change(); }

Change Change::restore(Qso qso) {
    Change c;
    c.kind_ = ChangeKind::restore;
    c.content_ = base::Boxed<Qso>(std::move(qso));
    return c;
}

Change Change::purge(std::vector<ErasedEvent> erased) {
    Change c;
    c.kind_ = ChangeKind::purge;
    c.content_ = std::move(erased);
    return c;
}

Change Change::confirm(Confirmation confirmation) {
    Change c;
    c.kind_ = ChangeKind::confirm;
    c.content_ = base::Boxed<Confirmation>(std::move(confirmation));
    return c;
}

Change Change::read(json::Input& in) {
    if (in.begin_struct(CHANGE_EXPECTED) == json::Input::Form::array) {
        const std::string expected = json::msg::struct_with(CHANGE_EXPECTED, 2);
        if (!in.next_element()) in.fail_record(json::msg::invalid_length(0, expected));
        ChangeKind kind = read_plain_tag(in);
        if (!in.next_element()) in.fail_record(json::msg::invalid_length(1, expected));
        Change c = read_content(in, kind);
        in.end_seq();
        return c;
    }

    std::string key;
    if (!in.next_key(key)) in.fail_record(json::msg::missing_field("kind"));
    if (is_kind_key(in, key)) {
        ChangeKind kind = read_tag(in);
        if (!in.next_key(key)) {
            if (kind != ChangeKind::delete_) in.fail_record(json::msg::missing_field("qso"));
            in.end_map();
            return Change::deletion();
        }
        if (is_kind_key(in, key)) in.fail_record(json::msg::duplicate_field("kind"));
        Change c = read_content(in, kind);
        expect_end(in);
        return c;
    }

    // "qso" first: its value is set aside, not yet interpreted, so that a fault
    // in the tag is reported before anything about the content. From text only
    // its place is kept, so the content's own bounds hold whatever comes first.
    const json::HeldValue held = in.hold_value();
    if (!in.next_key(key)) in.fail_record(json::msg::missing_field("kind"));
    if (!is_kind_key(in, key)) in.fail_record(json::msg::duplicate_field("qso"));
    ChangeKind kind = read_tag(in);
    Change c = read_held(in, kind, held);
    expect_end(in);
    return c;
}

void Change::write(json::Writer& w) const {
    w.begin_object();
    w.member("kind", to_string(kind_));
    if (kind_ != ChangeKind::delete_) {
        w.key("qso");
        std::visit(
            [&](const auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, std::vector<ErasedEvent>>) write_erased_events(w, content);
                else if constexpr (!std::is_same_v<T, std::monostate>) content.get()->write(w);
            },
            content_);
    }
    w.end_object();
}

Change Change::from_text(std::string_view text) { return json::read_text<Change>(text); }
Change Change::from_bytes(std::string_view bytes) { return json::read_bytes<Change>(bytes); }
Change Change::from_content(const json::Value& content) { return json::read_content<Change>(content); }

}  // namespace kelvorn::model

/*
 * Converts contact views and their variants between JSON and objects, and answers which contact a
 * view currently shows. A view reads its variants through Variant::read, which in turn hands the
 * change to Change::read; writing follows the same nesting. The text entry points wrap these
 * stream readers.
 */
#include "model/view.hpp"

#include <array>

#include "json/json.hpp"
#include "json/uuid.hpp"

namespace kelvorn::model {

namespace {

// Variant::read switches on the position in this table, so a reordered row needs its case moved
// too.
constexpr std::array<json::FieldRule, 3> VARIANT_FIELDS{{
    {"head", true, false},
    {"author", true, false},
    {"change", true, false},
}};
constexpr json::RecordShape VARIANT_SHAPE{"struct Variant", VARIANT_FIELDS, true};

// Only `stale` may be left off the end of the positional form.
constexpr std::array<json::FieldRule, 5> VIEW_FIELDS{{
    {"id", true, false},
    {"deleted", true, false},
    {"conflict", true, false},
    {"variants", true, false},
    {"stale", false, true},
}};
// The same tie holds between these rows and the cases in QsoView::read, where index 4, stale,
// falls to the default.
constexpr json::RecordShape VIEW_SHAPE{"struct QsoView", VIEW_FIELDS, true};

}  // namespace

Variant Variant::read(json::Input& in) {
    Variant v;
    json::read_record(in, VARIANT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(v.head, "a string"); break;
            case 1: v.author = json::read_uuid(in); break;
            default: v.change = Change::read(in); break;
        }
    });
    return v;
}

void Variant::write(json::Writer& w) const {
    w.begin_object();
    w.member("head", head);
    w.key("author");
    json::write_uuid(w, author);
    w.key("change");
    change.write(w);
    w.end_object();
}

Variant Variant::from_text(std::string_view text) { return json::read_text<Variant>(text); }

const Qso* QsoView::qso() const noexcept {
    // A deleted view gives null even if it has a single variant. Otherwise the pointer comes from
    // the first variant's change, so do not keep it beyond the view or a change to its variants.
    if (deleted || conflict || variants.empty()) return nullptr;
    return variants.front().change.qso();
}

std::vector<std::string> QsoView::heads() const {
    std::vector<std::string> out;
    out.reserve(variants.size());
    for (const auto& v : variants) out.push_back(v.head);
    return out;
}

QsoView QsoView::read(json::Input& in) {
    QsoView view;
    json::read_record(in, VIEW_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: view.id = json::read_uuid(in); break;
            case 1: view.deleted = in.read_bool(); break;
            case 2: view.conflict = in.read_bool(); break;
            // Variants are kept in the order they arrive; nothing is sorted or compared with the
            // conflict flag here.
            case 3: json::read_list(in, [&] { view.variants.push_back(Variant::read(in)); }); break;
            default: json::read_list(in, [&] { view.stale.push_back(in.read_string("a string")); }); break;
        }
    });
    return view;
}

void QsoView::write(json::Writer& w) const {
    w.begin_object();
    w.key("id");
    json::write_uuid(w, id);
    w.key("deleted");
    w.boolean(deleted);
    w.key("conflict");
    w.boolean(conflict);
    // Written even when empty, as [], because the reader requires the key.
    w.key("variants");
    w.begin_array();
    for (const auto& v : variants) v.write(w);
    w.end_array();
    if (!stale.empty()) {
        w.key("stale");
        w.begin_array();
        for (const auto& s : stale) w.string(s);
        w.end_array();
    }
    w.end_object();
}

QsoView QsoView::from_text(std::string_view text) { return json::read_text<QsoView>(text); }

std::vector<QsoView> read_views(json::Input& in) {
    std::vector<QsoView> out;
    json::read_list(in, [&] { out.push_back(QsoView::read(in)); });
    return out;
}

std::vector<QsoView> views_from_text(std::string_view text) {
    json::StreamInput in(text);
    auto out = read_views(in);
    // Comes after the list is read, since it concerns what is left of the text behind the closing
    // bracket.
    in.finish();
    return out;
}

void write_views(json::Writer& w, std::span<const QsoView> views) {
    w.begin_array();
    for (const auto& v : views) v.write(w);
    w.end_array();
}

}  // namespace kelvorn::model

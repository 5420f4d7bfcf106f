#pragma once
// The current state of one contact as the rest of the system reads it: one
// variant per current head of the contact's event graph. The projection stores
// views as canonical text; the store fills `stale` and overlays confirmations
// when it reads one for display.
//
// Unlike the records devices exchange, the readers skip keys they do not know:
// views are this device's own derived rows, rebuilt at will, and a newer program
// may have stored more than this one knows. A repeated key is still refused.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/event.hpp"
#include "model/model.hpp"

namespace kelvorn::model {

struct Variant {
    std::string head;  // digest of the head event, as later events name it in `parents`
    base::Uuid author;  // device_id of the head event
    Change change;

    // "head", "author", "change" required; also the array of exactly three values.
    // The digest's form is not checked.
    static Variant read(json::Input& in);
    // All three keys; the canonical and value forms give author, change, head.
    void write(json::Writer& w) const;

    static Variant from_text(std::string_view text);

    friend bool operator==(const Variant&, const Variant&) = default;
};

struct QsoView {
    base::Uuid id;
    bool deleted = false;   // some head's change is a delete
    bool conflict = false;  // more than one head
    std::vector<Variant> variants;  // ascending byte order of head in every stored view
    std::vector<std::string> stale;  // channel names, ascending; empty in stored views

    // The current contact: none when deleted, in conflict or without variants,
    // else the first variant's contact when its change is a put or a restore.
    const Qso* qso() const noexcept;
    // The heads in variant order: the parents the next change must name.
    std::vector<std::string> heads() const;

    // "id", "deleted", "conflict", "variants" required; a missing "stale" is
    // empty, a null one refused. Also the array of four or five values.
    static QsoView read(json::Input& in);
    // "stale" only when not empty: stored texts never hold it, so their digests
    // do not depend on what a reader for display added.
    void write(json::Writer& w) const;

    // Only blanks may follow the view.
    static QsoView from_text(std::string_view text);

    friend bool operator==(const QsoView&, const QsoView&) = default;
};

// Lists of views are JSON arrays of their objects.
std::vector<QsoView> read_views(json::Input& in);
std::vector<QsoView> views_from_text(std::string_view text);
void write_views(json::Writer& w, std::span<const QsoView> views);

}  // namespace kelvorn::model

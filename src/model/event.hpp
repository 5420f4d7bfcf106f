#pragma once
// The records of the event log: what happens to one contact (`Change`), the
// signed log event that carries it (`Event` inside `crypto::Signed`), and the
// content-free form that stands in for an event once a purge has erased it
// (`ErasedEvent`).
//
// Every byte the writers produce is signed and digested, and every device must
// read the same documents the same way, so the writers always write the same keys
// and the readers are strict: they judge shape only, never whether the values
// make sense to the event log, which checks that on admission.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/boxed.hpp"
#include "base/text_map.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/confirmation.hpp"
#include "model/model.hpp"

namespace kelvorn::model {

struct Event;

// The event log's limits that bound what one event holds: the most parents an
// event or an erased event lists, and the most events one purge erases. The
// readers keep them too, failing with the log's own texts beyond them, so that
// no text decodes to more than the log would admit.
inline constexpr std::size_t MAX_EVENT_PARENTS = 64;
inline constexpr std::size_t MAX_ERASED_EVENTS = 1024;
inline constexpr std::string_view EVENT_OVER_LIMITS = "invalid event limits";
inline constexpr std::string_view INVALID_PURGE = "invalid purge";

// ---- erased events -----------------------------------------------------------

// What an erased event did. There is no purge: a purge is never erased.
enum class ErasedKind : std::uint8_t { put, delete_, restore, confirm };

std::string_view to_string(ErasedKind kind) noexcept;

// Exactly what the event graph needs of an erased event, and nothing of the
// contact, so that chains and parent links stay checkable after a purge.
struct ErasedEvent {
    std::string digest;  // of the erased event's signed envelope
    base::Uuid event_id;
    base::Uuid device_id;
    std::uint64_t sequence = 0;
    base::Uuid entity_id;
    std::optional<std::string> previous_event_hash;
    base::TextList parents;  // in the event's own order
    ErasedKind kind = ErasedKind::put;

    // The erased form of `event`, whose signed envelope has `digest`; none for a
    // purge. The kind follows the change alone, never the event type. Neither the
    // digest nor the fields are checked.
    static std::optional<ErasedEvent> of(const Event& event, std::string digest);

    static ErasedEvent read(json::Input& in);
    // All eight keys always; an absent previous_event_hash is null.
    void write(json::Writer& w) const;

    static ErasedEvent from_text(std::string_view text);
    static ErasedEvent from_bytes(std::string_view bytes);
    static ErasedEvent from_content(const json::Value& content);

    // All eight fields; parents in order.
    friend bool operator==(const ErasedEvent&, const ErasedEvent&) = default;
};

std::vector<ErasedEvent> read_erased_events(json::Input& in);
void write_erased_events(json::Writer& w, std::span<const ErasedEvent> erased);

// ---- changes -----------------------------------------------------------------

enum class ChangeKind : std::uint8_t { put, delete_, restore, purge, confirm };

// "put", "delete", "restore", "purge", "confirm".
std::string_view to_string(ChangeKind kind) noexcept;

// What happens to one contact in one event. The content is owned; a copy is deep.
class Change {
public:
    // A delete: it has no content.
    Change() = default;

    static Change put(Qso qso);
    static Change deletion();
    static Change restore(Qso qso);
    static Change purge(std::vector<ErasedEvent> erased);
    static Change confirm(Confirmation confirmation);

    ChangeKind kind() const noexcept { return kind_; }

    // The contact of a put or a restore; null for the other kinds.
    const Qso* qso() const noexcept { return boxed<Qso>(); }
    Qso* qso() noexcept { return boxed<Qso>(); }
    // The erased events of a purge; null for the other kinds.
    const std::vector<ErasedEvent>* erased() const noexcept {
        return std::get_if<std::vector<ErasedEvent>>(&content_);
    }
    std::vector<ErasedEvent>* erased() noexcept { return std::get_if<std::vector<ErasedEvent>>(&content_); }
    // The confirmation of a confirm; null for the other kinds.
    const Confirmation* confirmation() const noexcept { return boxed<Confirmation>(); }
    Confirmation* confirmation() noexcept { return boxed<Confirmation>(); }

    // An object with "kind" and, except for a delete, "qso", in either order
    // ("qso" first is held until the tag is known, then read as buffered
    // content); or the array [tag, content], a delete's content being null.
    static Change read(json::Input& in);
    // "kind", then "qso" unless a delete: the same order in every writer, since it
    // is also the sorted one.
    void write(json::Writer& w) const;

    static Change from_text(std::string_view text);
    static Change from_bytes(std::string_view bytes);
    static Change from_content(const json::Value& content);

    friend bool operator==(const Change&, const Change&) = default;

private:
    ChangeKind kind_ = ChangeKind::delete_;
    // The contact and the confirmation each live in their own allocation: a
    // change of either kind is rarer than its size would make every event
    // pay, and a delta decodes to an event per few hundred bytes of text.
    std::variant<std::monostate, base::Boxed<Qso>, std::vector<ErasedEvent>, base::Boxed<Confirmation>> content_;

    template <class T>
    const T* boxed() const noexcept {
        const auto* box = std::get_if<base::Boxed<T>>(&content_);
        return box ? box->get() : nullptr;
    }
    template <class T>
    T* boxed() noexcept {
        auto* box = std::get_if<base::Boxed<T>>(&content_);
        return box ? box->get() : nullptr;
    }
};

// ---- log events --------------------------------------------------------------

inline constexpr std::string_view EVENT_FORMAT = "kelvorn.event/1";

enum class EventType : std::uint8_t {
    qso_created,
    qso_updated,
    qso_deleted,
    qso_restored,
    conflict_resolved,
    qso_purged,
    qso_confirmed,
};

// "qso.created", "qso.updated", "qso.deleted", "qso.restored",
// "conflict.resolved", "qso.purged", "qso.confirmed".
std::string_view to_string(EventType type) noexcept;
EventType read_event_type(json::Input& in);

struct Event {
    std::string format;
    base::Uuid event_id;
    base::Uuid collection_id;
    base::Uuid device_id;
    std::uint64_t sequence = 0;
    std::string timestamp;
    base::Uuid entity_id;
    EventType event_type = EventType::qso_created;
    Change payload;
    std::optional<std::string> previous_event_hash;  // absent on a device's first event
    // The digests of the events this one follows, in one buffer: an event
    // may list 64.
    base::TextList parents;

    // Any combination of values: the event log judges them.
    static Event read(json::Input& in);
    // All eleven keys always, in declared order: an absent previous_event_hash is
    // null, no parents an empty array.
    void write(json::Writer& w) const;

    static Event from_text(std::string_view text);
    static Event from_bytes(std::string_view bytes);
    static Event from_content(const json::Value& content);

    friend bool operator==(const Event&, const Event&) = default;
};

// ---- signed events -----------------------------------------------------------

using SignedEvent = crypto::Signed<Event>;
using SignedEventText = crypto::SignedText<Event>;

// One signed event from the stored text of one event: only blanks may follow.
SignedEvent signed_event_from_text(std::string_view text);
SignedEvent signed_event_from_bytes(std::string_view bytes);
SignedEvent signed_event_from_content(const json::Value& content);

// The fewest bytes of text one signed event can be written in: the positional
// forms throughout, four UUIDs in their 32-digit form, empty strings, sequence
// 0, the type "qso.purged" and the change ["purge",[]]. A list reserves no
// more events than its text could hold at this size.
inline constexpr std::size_t LEAST_SIGNED_EVENT_TEXT = 189;

// A JSON array of signed events; the first element that fails fails the list.
// Room for the list is reserved once (json::read_list_into).
std::vector<SignedEvent> read_signed_events(json::Input& in);
void read_signed_events_into(json::Input& in, std::vector<SignedEvent>& out);
std::vector<SignedEvent> signed_events_from_bytes(std::string_view bytes);
std::vector<SignedEvent> signed_events_from_content(const json::Value& content);
// The array of the envelopes in list order, through any writer (compact, value,
// or a sink, which makes it the size-capped writer).
void write_signed_events(json::Writer& w, std::span<const SignedEvent> events);

// Signs `event` under the event tag into its envelope and its stored text: the
// canonical JSON of the envelope, built from the canonical bytes that were signed.
SignedEventText sign_event(const crypto::Signer& signer, Event event);

// The digest by which the log names an event: the SHA-256 of its stored text,
// which is crypto::digest of the envelope.
std::string event_digest(const SignedEvent& event);

// ---- erasing -----------------------------------------------------------------

// The content of a purge: the erased form of each of `events` (those that are not
// purges themselves), ordered by digest in ascending byte order.
std::vector<ErasedEvent> erase_events(std::span<const SignedEvent> events);

// True when `listed` is what `held` erases to under the listed digest: a purge
// is genuine for an event the log still holds in full only when this holds.
bool erases(const ErasedEvent& listed, const Event& held);

}  // namespace kelvorn::model

// Instantiated once, in event.cpp.
extern template struct kelvorn::crypto::Signed<kelvorn::model::Event>;

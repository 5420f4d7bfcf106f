#pragma once
// One confirmation of a contact on one channel: the content of a confirm change.
// Confirmations never sit in a contact's own record; they travel as events and
// are laid over the contact when it is read, so the record and its channel table
// live here, beside the change that carries them, and the confirmation services
// build on them.
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::model {

struct ConfirmationChannel {
    std::string_view name;
    std::span<const std::string_view> fields;  // the ADIF fields it owns, exact upper case
    bool card = false;                         // a paper card; the others are services bound by key
};

// The ten channels in their fixed order, which the planning of confirmation
// events follows.
std::span<const ConfirmationChannel> confirmation_channels() noexcept;
// The channel of that exact name, or null.
const ConfirmationChannel* find_confirmation_channel(std::string_view name) noexcept;

// The most replacements a confirmation may list, and the most fields any
// channel owns: the reader keeps Confirmation::validate's limits, with its
// texts.
inline constexpr std::size_t MAX_REPLACEMENTS = 16;
inline constexpr std::size_t MAX_CHANNEL_FIELDS = 3;
inline constexpr std::string_view INVALID_CONFIRMATION_FIELD = "invalid confirmation field";
inline constexpr std::string_view INVALID_REPLACEMENT = "invalid confirmation replacement";

struct Confirmation {
    std::string channel;
    std::map<std::string, std::string> fields;  // may be empty: the channel is cleared
    std::vector<std::string> replaces;          // digests of the confirmations this one supersedes
    std::optional<std::string> matched;         // the contact's matching key when it was bound

    // "channel" and "fields" required, "replaces" defaults to empty, "matched"
    // to none; also the array of two to four values in field order. A name given
    // twice inside "fields" keeps its last value, as a contact's field map does.
    static Confirmation read(json::Input& in);
    // "replaces" only when not empty, "matched" only when present: part of the
    // signed bytes of every confirm event.
    void write(json::Writer& w) const;

    static Confirmation from_text(std::string_view text);
    static Confirmation from_bytes(std::string_view bytes);
    static Confirmation from_content(const json::Value& content);

    // Throws kelvorn::Error with one of "unknown confirmation channel", "invalid
    // confirmation field", "invalid confirmation replacement", "invalid
    // confirmation match", checked in that order.
    void validate() const;

    friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

}  // namespace kelvorn::model

#pragma once
// The client of the Hamlib radio daemon `rigctld`: one TCP connection with its
// line protocol, every step bounded by 2 s (connect, each write, each reply).
// Failures are kelvorn::Error with user texts in the language of the moment.
//
// Requests sent: "f" and "m" together (frequency, mode, passband), "\dump_caps"
// (what the radio can do and its name), "+s" (split), "+\get_vfo_info Sub|Main"
// and "+i" (transmit frequency), "F <hz>" and "M <mode> 0" (tuning).
//
// Several links to one daemon may be open at once (the poller's and a
// command's); a link is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "hamlib_io/hamlib_io.hpp"
#include "rig/rig.hpp"

namespace kelvorn::rig {

// One reading of the radio: the mode as rigctld names it, trimmed, and the
// frequency (never 0).
struct Reading {
    std::string mode;
    std::uint64_t frequency_hz = 0;
    friend bool operator==(const Reading&, const Reading&) = default;
};

struct SplitState {
    std::optional<bool> split;                 // none: not asked, or not reported
    std::optional<std::uint64_t> split_tx_hz;  // only in split, and only when it differs
    friend bool operator==(const SplitState&, const SplitState&) = default;
};

// What the capability dump says the radio supports.
struct Abilities {
    bool freq_targetable = false;  // "Targetable features:" names FREQ
    bool split_vfo = false;        // "Can get Split VFO: Y"
    bool split_freq = false;       // "Can get Split Freq: Y"
    bool vfo_a_b = false;          // a "VFO list:" names VFOA and VFOB
    bool main_sub = false;         // a "VFO list:" names Main or Sub
    bool any() const noexcept { return freq_targetable || split_vfo || split_freq || vfo_a_b || main_sub; }
    friend bool operator==(const Abilities&, const Abilities&) = default;
};

// An extended reply: (key, value) pairs in the daemon's order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// An open connection; closing it (dropping it) closes the socket.
struct Link {
    hamlib_io::Replies replies;
};

// Connects to the trimmed host and port of `settings` (the first address the
// host resolves to; a bracketed IPv6 literal without its brackets). Deadlines
// run on `clock` (the system's when none).
Link connect(const Preferences& settings, std::shared_ptr<base::Clock> clock = nullptr);
Reading read(Link& link);
// The split state, asking only what `abilities` allow (nothing without split_vfo).
SplitState read_second(Link& link, const Abilities& abilities, std::uint64_t receive_hz);
Abilities abilities(Link& link);
// Sends "+" and `command`; an answer with a non-zero code is an empty list.
Pairs extended(Link& link, std::string_view command);

// The Hamlib mode names tuning may send: what hamlib_mode gives.
bool settable_mode(std::string_view mode) noexcept;
// Sets frequency (when above 0) and then mode on a link of its own. A mode
// that is not settable_mode is refused before anything is connected or sent.
void tune(const Preferences& settings, std::optional<std::uint64_t> frequency_hz, std::optional<std::string> mode,
          std::shared_ptr<base::Clock> clock = nullptr);
// The maker and model the dump names, on a link of its own.
std::string identify(std::string_view host, std::uint16_t port, std::shared_ptr<base::Clock> clock = nullptr);
// One reading on a link of its own.
Reading read_once(std::string_view host, std::uint16_t port, std::shared_ptr<base::Clock> clock = nullptr);

// The trimmed line, or the could-not-read error for "RPRT <code>".
std::string reply(std::string_view line);
// The user text of a failure of the connection: closed, or not answering (a
// time-out), for the radio's daemon or the rotator's; any other failure is
// returned as it is.
Error silent(const Error& io, bool rotator);

// ---- the line rules, pure (parse.cpp) -----------------------------------------

// A frequency value: the part before the first '.', a decimal integer with an
// optional leading '+', above 0 and within 64 bits; none otherwise.
std::optional<std::uint64_t> frequency(std::string_view value) noexcept;
// A trimmed line of an extended reply split at its first ':', both sides
// trimmed; none without a colon.
std::optional<std::pair<std::string, std::string>> pair_of(std::string_view line);
// The value of the first pair whose key is exactly `key`.
const std::string* find(const Pairs& pairs, std::string_view key) noexcept;
// Takes what one trimmed line of the capability dump says.
void learn(Abilities& abilities, std::string_view line);
// The radio's name as far as the dump has named it.
struct Identity {
    std::string maker;
    std::string model;
    bool complete() const noexcept { return !maker.empty() && !model.empty(); }
    // "maker model", or the model alone; empty without a model.
    std::string text() const;
};
void learn(Identity& identity, std::string_view line);
// The code of a trimmed status line that ends a reply ("RPRT" and at least 4
// bytes): the rest, trimmed. None for any other line.
std::optional<std::string_view> status_code(std::string_view line) noexcept;

}  // namespace kelvorn::rig

#pragma once
// The records the log commands carry: the contact filter, the selection a batch
// acts on, and the small enumerations of the contact list and of confirmation
// marks. Only their shapes and strict readers live here; the filter tests and
// the resolution of a selection live with the log view.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/input.hpp"

namespace kelvorn::desktop {

// Every key may be left out ({} keeps everything); null is refused for every
// key; unknown keys are refused.
struct LogFilter {
    std::string query;
    bool only_new = false;
    bool unconfirmed = false;
    bool confirmed = false;
    std::vector<std::string> bands;
    std::vector<std::string> modes;
    std::vector<std::string> activities;
    std::string grid;
    std::vector<base::Uuid> ids;
    std::string day;

    static constexpr std::array<std::string_view, 10> FIELDS{
        "query", "only_new", "unconfirmed", "confirmed", "bands", "modes", "activities", "grid", "ids", "day"};

    static LogFilter read(json::Input& in);
    friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

// {"ids": [...]} or {"filter": {...}}: an object with exactly one of the two keys.
struct Selection {
    std::variant<std::vector<base::Uuid>, LogFilter> form;

    bool by_ids() const noexcept { return form.index() == 0; }
    const std::vector<base::Uuid>& ids() const { return std::get<0>(form); }
    const LogFilter& filter() const { return std::get<1>(form); }

    static Selection read(json::Input& in);
    friend bool operator==(const Selection&, const Selection&) = default;
};

// Each enumeration reads as its name, or as {name: null}.
enum class LogPage : std::uint8_t { active, trash, conflicts };
enum class SortBy : std::uint8_t { time, call, band, mode };
// A confirmation channel to mark; not the rule packs' rules::Channel.
enum class Channel : std::uint8_t { card_received, card_sent, lotw, eqsl };
// The route of a QSL card, written to the contact as "B" or "D".
enum class CardVia : std::uint8_t { bureau, direct };

inline constexpr std::array<std::string_view, 3> LOG_PAGE_NAMES{"active", "trash", "conflicts"};
inline constexpr std::array<std::string_view, 4> SORT_BY_NAMES{"time", "call", "band", "mode"};
inline constexpr std::array<std::string_view, 4> CHANNEL_NAMES{"card_received", "card_sent", "lotw", "eqsl"};
inline constexpr std::array<std::string_view, 2> CARD_VIA_NAMES{"bureau", "direct"};

// One spot to be marked on the spots panel.
struct SpotProbeReference {
    std::string program;
    std::string code;

    static SpotProbeReference read(json::Input& in);
    friend bool operator==(const SpotProbeReference&, const SpotProbeReference&) = default;
};

struct SpotProbe {
    std::string call;
    std::string band;
    std::string mode;
    std::optional<std::uint64_t> frequency_hz;
    std::vector<SpotProbeReference> references;

    static SpotProbe read(json::Input& in);
    friend bool operator==(const SpotProbe&, const SpotProbe&) = default;
};

// The entry form as the reference marks need it; every key may be left out.
struct Draft {
    std::string call;
    std::string band;
    std::string mode;
    std::string gridsquare;
    std::string dxcc;
    std::string cqz;
    std::string state;
    std::map<std::string, std::string> fields;

    static Draft read(json::Input& in);
    friend bool operator==(const Draft&, const Draft&) = default;
};

LogPage read_log_page(json::Input& in);
SortBy read_sort_by(json::Input& in);
Channel read_channel(json::Input& in);
CardVia read_card_via(json::Input& in);

}  // namespace kelvorn::desktop

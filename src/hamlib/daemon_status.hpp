/*
 * Holds a daemon's state with its optional message, program and pid as a plain value that can be
 * compared and written as JSON.
 */
#pragma once
// The published state of one supervised Hamlib daemon; "off" until a
// supervisor runs, and again after it stopped.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace kelvorn::hamlib {

enum class State : std::uint8_t { off, starting, running, external, missing, failed };
// Indexed by the numeric value of State, so both lists must keep the same order: State::external
// is 3 and gives "external".
inline constexpr std::array<std::string_view, 6> STATE_NAMES{"off", "starting", "running", "external", "missing",
                                                             "failed"};

struct DaemonStatus {
    State state = State::off;
    std::optional<std::string> message;
    std::optional<std::string> program;
    std::optional<std::uint32_t> pid;

    void write(json::Writer& w) const {
        w.begin_object();
        w.key("state");
        w.string(STATE_NAMES[static_cast<std::size_t>(state)]);
        w.key("message");
        message ? w.string(*message) : w.null();
        w.key("program");
        program ? w.string(*program) : w.null();
        w.key("pid");
        pid ? w.u64(*pid) : w.null();
        w.end_object();
    }

    // Compares all four fields, so a changed message or pid alone makes two statuses unequal.
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

}  // namespace kelvorn::hamlib

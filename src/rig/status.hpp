#pragma once
// What the radio poller last saw of the station's radio. It lives only in
// memory, behind the facade's lock, and is written into the radio view; nothing
// reads it back from JSON. The empty value is the idle radio: not polled, not
// connected, nothing known.
#include <cstdint>
#include <optional>
#include <string>

#include "json/writer.hpp"

namespace kelvorn::rig {

struct Status {
    bool polling = false;
    bool connected = false;
    std::optional<std::uint64_t> frequency_hz;  // the receive frequency while in split
    std::optional<std::string> rig_mode;
    std::optional<std::int64_t> read_at;  // whole seconds since the epoch
    std::optional<std::string> error;
    std::optional<std::string> address;
    std::optional<bool> split;
    std::optional<std::uint64_t> split_tx_hz;

    // Every key, absent values as null, except "split" and "split_tx_hz", which
    // are left out when unknown.
    void write(json::Writer& w) const {
        w.begin_object();
        w.key("polling");
        w.boolean(polling);
        w.key("connected");
        w.boolean(connected);
        w.key("frequency_hz");
        frequency_hz ? w.u64(*frequency_hz) : w.null();
        w.key("rig_mode");
        rig_mode ? w.string(*rig_mode) : w.null();
        w.key("read_at");
        read_at ? w.i64(*read_at) : w.null();
        w.key("error");
        error ? w.string(*error) : w.null();
        w.key("address");
        address ? w.string(*address) : w.null();
        if (split) {
            w.key("split");
            w.boolean(*split);
        }
        if (split_tx_hz) {
            w.key("split_tx_hz");
            w.u64(*split_tx_hz);
        }
        w.end_object();
    }

    friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace kelvorn::rig

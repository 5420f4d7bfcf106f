#pragma once
// How the program reaches the Hamlib radio daemon `rigctld`: one general
// endpoint and optional named endpoints for the station's radios.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::rig {

struct Radio {
    std::string name;  // as the operating context's my_rig writes it
    std::string host;
    std::uint16_t port = 0;

    // All three keys required.
    static Radio read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Radio&, const Radio&) = default;
};

struct Preferences {
    bool enabled = false;
    std::string host = "127.0.0.1";
    std::uint16_t port = 4532;
    std::vector<Radio> radios;
    bool tune = false;

    // Every key may be missing and then keeps its default.
    static Preferences read(json::Input& in);
    // "radios" only when there are any, "tune" only when set.
    void write(json::Writer& w) const;

    // The named endpoint of the first radio my_rig chooses; null when none.
    // Points into `radios`.
    const Radio* own(std::string_view my_rig) const;
    // The one endpoint to connect to for that radio, without named endpoints.
    Preferences for_radio(std::string_view my_rig) const;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

}  // namespace kelvorn::rig

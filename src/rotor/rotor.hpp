#pragma once
// The rotator settings of a logbook: whether a rotator is used, how the program
// reaches `rotctld`, the operator's azimuth limits, parking and the antennas the
// rotator turns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hamlib/hamlib.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::rotor {

enum class Connection { local, external };

struct Preferences {
    bool enabled = false;
    std::optional<Connection> connection;  // none: the operator has not chosen yet
    std::string host = "127.0.0.1";
    std::uint16_t port = 4533;
    std::optional<std::int16_t> min_az;
    std::optional<std::int16_t> max_az;
    std::optional<std::uint16_t> park_azimuth;
    bool park_on_exit = false;
    std::vector<std::string> antennas;

    // Every key may be missing and then keeps its default; a null connection is none.
    static Preferences read(json::Input& in);
    // "connection" only when chosen, "antennas" only when there are any; the
    // limits and the parking azimuth always, null when absent.
    void write(json::Writer& w) const;

    // The first rule broken, as a bilingual kelvorn::Error in the language of the moment.
    void validate() const;
    // Whether the program itself runs `rotctld` for these settings: not for an
    // external connection, otherwise exactly for a loopback host.
    bool manages_hamlib() const;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The connection section the front end sends with `configure_rotor`: only read.
struct Configuration {
    Connection connection = Connection::local;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::int16_t> min_az;
    std::optional<std::int16_t> max_az;
    std::optional<hamlib::Launch> launch;

    // connection, host and port required; the others may be missing or null.
    static Configuration read(json::Input& in);
    friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The parking section the front end sends with `rotor_options`: only read.
struct Parking {
    std::optional<std::uint16_t> azimuth;
    bool on_exit = false;

    // on_exit required; azimuth may be missing or null.
    static Parking read(json::Input& in);
    friend bool operator==(const Parking&, const Parking&) = default;
};

}  // namespace kelvorn::rotor

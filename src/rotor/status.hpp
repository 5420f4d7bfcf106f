#pragma once
// The live state of the logbook's rotator, as the poller and the turning
// commands publish it; the default is the idle rotator.
#include <cstdint>
#include <optional>
#include <string>

#include "json/writer.hpp"

namespace kelvorn::rotor {

struct Status {
    bool polling = false;
    bool connected = false;
    std::optional<double> azimuth;
    std::optional<double> target;
    std::optional<std::string> model;
    std::optional<std::string> error;
    std::optional<std::string> address;
    std::optional<double> min_az;
    std::optional<double> max_az;
    // Kept for the turning commands; never written.
    std::optional<double> commanded_azimuth;
    std::optional<double> elevation;

    // The first nine fields, every key each time, absent values as null.
    void write(json::Writer& w) const {
        auto number = [&](std::string_view key, const std::optional<double>& v) {
            w.key(key);
            v ? w.f64(*v) : w.null();
        };
        auto text = [&](std::string_view key, const std::optional<std::string>& v) {
            w.key(key);
            v ? w.string(*v) : w.null();
        };
        w.begin_object();
        w.key("polling");
        w.boolean(polling);
        w.key("connected");
        w.boolean(connected);
        number("azimuth", azimuth);
        number("target", target);
        text("model", model);
        text("error", error);
        text("address", address);
        number("min_az", min_az);
        number("max_az", max_az);
        w.end_object();
    }

    friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace kelvorn::rotor

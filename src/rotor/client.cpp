/*
 * Speaks the rotctld line protocol over TCP and turns bad replies into errors for the user. Every
 * command goes out on a Link made by connect, and its reply comes back through line, which throws
 * on any nonzero RPRT code. turn, stop and park each use a fresh connection and change the shared
 * status only after the daemon has answered. The pure helpers bring a compass bearing into the
 * range the rotator accepts before it is sent.
 */
#include "rotor/client.hpp"

#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "rig/client.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rotor {

namespace {

constexpr std::size_t MAX_DATA_LINES = 2000;

// A caller's clock is used as given; without one, callers share a single system clock created on
// first need.
std::shared_ptr<base::Clock> or_system(std::shared_ptr<base::Clock> clock) {
    if (clock) return clock;
    static const std::shared_ptr<base::Clock> system = std::make_shared<base::SystemClock>();
    return system;
}

Error closed_text() { return Error(i18n::text("rotctld zamknął połączenie.", "rotctld closed the connection.")); }

Error limits_text() {
    return Error(i18n::text("Cel jest poza zakresem obrotu ustawionym w Hamlib.",
                            "The target is outside the rotation limits configured in Hamlib."));
}

// The space is part of the test, so a bare "RPRT", which is what trimming leaves of an empty code,
// counts as data.
bool is_end(std::string_view line) noexcept { return line.size() >= 5 && line.starts_with("RPRT "); }

void send(Link& link, std::string_view bytes) {
    try {
        link.replies.write(bytes);
    } catch (const Error& e) {
        throw rig::silent(e, true);
    }
}

// The number after the first line beginning with `label`; no later line is tried.
std::optional<double> labelled(const std::vector<std::string>& lines, std::string_view label) {
    for (const std::string& l : lines)
        if (std::string_view(l).starts_with(label)) return number(unicode::trim(std::string_view(l).substr(label.size())));
    return std::nullopt;
}

// The trimmed rest of the first line beginning with `label`; empty without one.
std::string rest_of(const std::vector<std::string>& lines, std::string_view label) {
    for (const std::string& l : lines)
        if (std::string_view(l).starts_with(label))
            return std::string(unicode::trim(std::string_view(l).substr(label.size())));
    return {};
}

// Never returns an empty value: text that is not a number throws, which is why read can
// dereference the result directly.
std::optional<double> position(std::string_view text) {
    const std::optional<double> value = number(text);
    if (!value) throw Error(i18n::format("pozycja od rotctld: {}", "rotctld position: {}", text));
    return value;
}

}  // namespace

std::optional<double> number(std::string_view text) noexcept {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // from_chars takes no leading plus, so one is removed above. Without this check "+-5"
        // would then be read as -5.
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12.5x", and isfinite refuses "inf" and "nan",
    // which from_chars itself accepts.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

double circular(double degrees) noexcept {
    // fmod keeps the sign of its first argument: -450 leaves -90, and adding 360 gives 270.
    double r = std::fmod(degrees, 360.0);
    if (r < 0) r += 360.0;
    // A tiny negative remainder plus 360 rounds to 360 itself.
    return r >= 360.0 ? 0.0 : r;
}

// Unlike circular, this keeps 360 as 360, so a bearing at the upper end does not become 0; 370
// still becomes 10.
double reduced(double bearing) noexcept {
    if (bearing >= 0.0 && bearing <= 360.0) return bearing;
    return circular(bearing);
}

// The order sets the preference: the bearing as given wins if it fits. With limits -180 to 180,
// 270 fails and -90 is chosen; with limits 90 to 450, 30 and -330 fail and 390 is chosen.
std::optional<double> fitted(double g, double lo, double hi) noexcept {
    for (double candidate : {g, g - 360.0, g + 360.0})
        if (candidate >= lo && candidate <= hi) return candidate;
    return std::nullopt;
}

std::string turn_command(double azimuth, double elevation) {
    // fmt is locale-free without the L flag: the GTK shell's locale may use a decimal comma.
    return fmt::format("P {:.1f} {:.1f}\n", azimuth, elevation);
}

Link connect(std::string_view host_text, std::uint16_t port, const Timeouts& timeouts) {
    std::shared_ptr<base::Clock> clock = or_system(timeouts.clock);
    const std::string host(unicode::trim(host_text));
    const std::vector<net::Address> found = net::resolve(host, port);
    if (found.empty()) throw Error(i18n::text("nie znaleziono adresu", "no address"));
    net::Socket socket;
    try {
        // Only the first address is tried. The catch covers just this step, so errors thrown by
        // resolve reach the caller with their own text.
        socket = net::connect(found.front(), net::Deadline::after(*clock, timeouts.timeout_ms));
    } catch (const Error&) {
        throw Error(i18n::text(
            fmt::format("Brak połączenia z rotctld na {}:{}. Czy rotctld jest uruchomiony?", host, port),
            fmt::format("No connection to rotctld at {}:{}. Is rotctld running?", host, port)));
    }
    // Commands are only a few bytes long, and Nagle's algorithm could otherwise hold one back.
    net::set_no_delay(socket);
    return Link{hamlib_io::Replies(std::move(socket), std::move(clock), timeouts.timeout_ms)};
}

// A code of 0 is returned as an ordinary line, so callers can recognise the end of a reply or a
// confirmed command. Code -21 becomes the limits message, and any other code becomes the general
// rotator error.
std::string line(hamlib_io::Replies& replies) {
    std::string raw;
    std::size_t n = 0;
    try {
        n = replies.read_line(raw);
    } catch (const Error& e) {
        throw rig::silent(e, true);
    }
    if (n == 0) throw closed_text();
    const std::string_view text = unicode::trim(raw);
    if (is_end(text)) {
        std::string_view code = text.substr(5);
        const std::string_view trimmed = unicode::trim(code);
        if (trimmed == "0") return std::string(text);
        if (trimmed == "-21") throw limits_text();
        throw Error(i18n::text(
            fmt::format("rotctld nie odczytał rotora (kod {}). Sprawdź, czy sterownik jest włączony i podłączony.",
                        code),
            fmt::format("rotctld could not reach the rotator (code {}). Check the controller is on and connected.",
                        code)));
    }
    return std::string(text);
}

// The closing "RPRT 0" is not part of the result. A nonzero code throws from line, and the data
// lines gathered so far are dropped.
std::vector<std::string> query(Link& link, std::string_view command) {
    link.replies.begin();
    link.replies.write(command);
    std::vector<std::string> lines;
    for (;;) {
        std::string l = line(link.replies);
        if (is_end(l)) return lines;
        // The limit counts the closing line too: with 1999 lines stored, one more data line
        // throws, while an RPRT line has already returned above.
        if (lines.size() + 1 >= MAX_DATA_LINES) throw Error(i18n::text("odpowiedź rotctld jest za długa", "rotctld response too long"));
        lines.push_back(std::move(l));
    }
}

std::pair<double, double> read(Link& link) {
    link.replies.begin();
    send(link, "p\n");
    const std::string azimuth = line(link.replies);
    // Both lines are taken before either is parsed, so a malformed azimuth does not leave the
    // elevation unread. If the daemon refuses the request with a nonzero code, the first call
    // throws and no second line is awaited.
    const std::string elevation = line(link.replies);
    const double az = *position(azimuth);
    const double el = *position(elevation);
    return {az, el};
}

Caps caps(std::string_view host, std::uint16_t port, const Timeouts& timeouts) {
    Link link = connect(host, port, timeouts);
    return caps(link);
}

Caps caps(Link& link) {
    const std::vector<std::string> dump = query(link, "+\\dump_caps\n");
    const std::string model = rest_of(dump, "Model name:");
    if (model.empty()) throw Error(i18n::text("rotctld nie podał modelu rotora.", "rotctld did not name the rotator."));
    const std::string maker = rest_of(dump, "Mfg name:");
    const std::vector<std::string> state = query(link, "+\\dump_state\n");
    // Each limit is looked up under two labels, the second only when the first gives no number.
    std::optional<double> lo = labelled(state, "Minimum Azimuth:");
    if (!lo) lo = labelled(state, "min_az=");
    std::optional<double> hi = labelled(state, "Maximum Azimuth:");
    if (!hi) hi = labelled(state, "max_az=");
    Caps found;
    // The maker is optional: without one, the model stands alone.
    found.model = std::string(unicode::trim(maker.empty() ? model : maker + " " + model));
    if (lo && hi && *hi > *lo) found.limits = std::pair{*lo, *hi};
    return found;
}

void turn(const Preferences& settings, base::Held<Status> status, double bearing, const Timeouts& timeouts) {
    if (!std::isfinite(bearing)) throw Error(i18n::text("Nie ma azymutu.", "There is no bearing."));
    std::optional<std::pair<double, double>> limits;
    double elevation = 0;
    // Copies what is needed out of the status, so nothing is held while connecting. An unknown
    // elevation is sent as 0.
    status.update([&](const Status& s) {
        if (s.min_az && s.max_az) limits = std::pair{*s.min_az, *s.max_az};
        elevation = s.elevation.value_or(0.0);
    });
    // With limits -180 to 180, a bearing of 350 stays 350 here, then is fitted to -10 and sent as
    // "P -10.0 0.0".
    double azimuth = reduced(bearing);
    if (limits) {
        // rotctld answers a bearing outside its limits with a code that says
        // nothing of limits, so the known ones are held here.
        const std::optional<double> fit = fitted(azimuth, limits->first, limits->second);
        if (!fit) throw limits_text();
        azimuth = *fit;
    }
    Link link = connect(settings.host, settings.port, timeouts);
    send(link, turn_command(azimuth, elevation));
    const std::string answer = line(link.replies);
    // line has already thrown on nonzero codes, so what is caught here is a reply that is not a
    // plain confirmation; its text becomes the error.
    if (answer != "RPRT 0") throw Error(answer);
    // The target is the compass direction, while commanded_azimuth is the value sent. For a
    // bearing of 30 sent as 390 they are 30 and 390, and the poller judges arrival by the second.
    const double target = std::round(circular(bearing));
    status.update([&](Status& s) {
        s.target = target;
        s.commanded_azimuth = azimuth;
    });
}

void stop(const Preferences& settings, base::Held<Status> status, const Timeouts& timeouts) {
    Link link = connect(settings.host, settings.port, timeouts);
    send(link, "S\n");
    (void)line(link.replies);
    // Reached only when the daemon answered without an error code, so a failed stop leaves the
    // target in place.
    status.update([](Status& s) {
        s.target.reset();
        s.commanded_azimuth.reset();
    });
}

void park(const Preferences& settings, base::Held<Status> status, const Timeouts& timeouts) {
    // Runs before anything is sent and refuses a parking azimuth above 360, so turn gets a value
    // that reduced leaves unchanged.
    settings.validate();
    if (!settings.park_azimuth)
        throw Error(i18n::text("Najpierw podaj pozycję parkowania.", "Enter a parking position first."));
    turn(settings, std::move(status), *settings.park_azimuth, timeouts);
}

}  // namespace kelvorn::rotor

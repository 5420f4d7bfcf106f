/*
 * Talks to rigctld over one TCP link: connect opens it, and the other functions send a command and
 * take the answer line by line. Nothing in an answer names its request, so answers are matched by
 * order alone and each function has to know how its reply ends: after a fixed number of lines, or
 * at an RPRT line. Connection failures met by send and next_line pass through silent, which turns
 * them into texts for the user. The poller keeps one link for read, read_second and abilities,
 * while tune, identify and read_once open a link for one job and drop it on return.
 */
#include <array>

#include <fmt/core.h>

#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "rig/client.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rig {

namespace {

// These limits bound how many lines a reply may take, so a daemon that keeps sending without a
// closing RPRT line cannot hold a loop for ever.
constexpr std::size_t EXTENDED_LINES = 64;
constexpr std::size_t DUMP_LINES = 5000;
constexpr std::size_t IDENTIFY_LINES = 2000;

// Must hold every name hamlib_mode can return: a name added there but not here is refused by tune
// before it connects.
constexpr std::array<std::string_view, 7> SETTABLE_MODES{"CW", "AM", "FM", "USB", "LSB", "RTTY", "PKTUSB"};

// The fallback clock is made once, at the first call without a clock, and then shared.
// Initialising a local static is thread-safe, so links may be opened from several threads.
std::shared_ptr<base::Clock> or_system(std::shared_ptr<base::Clock> clock) {
    if (clock) return clock;
    static const std::shared_ptr<base::Clock> system = std::make_shared<base::SystemClock>();
    return system;
}

// A function rather than a constant, so that the language is chosen when the failure happens.
Error closed_text() { return Error(i18n::text("rigctld zamknął połączenie.", "rigctld closed the connection.")); }

Error could_not_read(std::string_view code) {
    return Error(i18n::text(
        fmt::format("rigctld nie odczytał radia (kod {}). Sprawdź, czy radio jest włączone i podłączone.", code),
        fmt::format("rigctld could not read the radio (code {}). Check the radio is on and connected.", code)));
}

// A failed write gets the same user text as a failed read; false selects the rigctld wording
// instead of the rotator's.
void send(Link& link, std::string_view bytes) {
    try {
        link.replies.write(bytes);
    } catch (const Error& e) {
        throw silent(e, false);
    }
}

// One line of the current reply, untrimmed; none at the end of the connection.
std::optional<std::string> next_line(Link& link) {
    std::string line;
    std::size_t n = 0;
    try {
        n = link.replies.read_line(line);
    } catch (const Error& e) {
        throw silent(e, false);
    }
    // The end of the connection is not an error at this level: value_line, extended and tune throw
    // on it, while abilities keeps what it has learnt so far.
    if (n == 0) return std::nullopt;
    return line;
}

// A value line: the end of the connection and a status line are failures.
std::string value_line(Link& link) {
    const std::optional<std::string> line = next_line(link);
    if (!line) throw closed_text();
    return reply(*line);
}

}  // namespace

Link connect(const Preferences& settings, std::shared_ptr<base::Clock> clock) {
    // Filled in first, because both the connect deadline and the Replies object need a real clock.
    clock = or_system(std::move(clock));
    const std::string host(unicode::trim(settings.host));
    // Stands outside the try below, so a failure to resolve the name keeps its own text and is not
    // reported as rigctld not running.
    const std::vector<net::Address> found = net::resolve(host, settings.port);
    if (found.empty()) throw Error(i18n::text("nie znaleziono adresu", "no address"));
    net::Socket socket;
    try {
        socket = net::connect(found.front(), net::Deadline::after(*clock, hamlib_io::TIMEOUT_MS));
    } catch (const Error&) {
        throw Error(i18n::text(
            fmt::format("Brak połączenia z rigctld na {}:{}. Czy rigctld jest uruchomiony?", host, settings.port),
            fmt::format("No connection to rigctld at {}:{}. Is rigctld running?", host, settings.port)));
    }
    // Commands are a few bytes long, and without this TCP may hold a short write back until
    // earlier data is acknowledged.
    net::set_no_delay(socket);
    return Link{hamlib_io::Replies(std::move(socket), std::move(clock))};
}

Reading read(Link& link) {
    link.replies.begin();
    send(link, "f\nm\n");
    const std::string hz = value_line(link);
    const std::optional<std::uint64_t> frequency_hz = frequency(hz);
    if (!frequency_hz)
        throw Error(i18n::text(fmt::format("rigctld podał częstotliwość, której nie da się odczytać: {}", hz),
                               fmt::format("rigctld gave a frequency that cannot be read: {}", hz)));
    // Takes the second line, the mode, so it has to stay between the frequency and the passband.
    Reading reading{value_line(link), *frequency_hz};
    (void)value_line(link);  // the passband: not used, but the reading needs it
    return reading;
}

// Collects "key: value" lines until the status line. "Split: 1" followed by "RPRT 0" gives one
// pair, (Split, 1).
Pairs extended(Link& link, std::string_view command) {
    link.replies.begin();
    send(link, "+" + std::string(command) + "\n");
    Pairs pairs;
    for (std::size_t counted = 0; counted < EXTENDED_LINES;) {
        const std::optional<std::string> line = next_line(link);
        if (!line) throw closed_text();
        const std::string_view text = unicode::trim(*line);
        // A refusal is not thrown: with an empty list, find returns null and the caller leaves
        // that value unknown, so one unsupported question does not cost the whole reading.
        if (const auto code = status_code(text)) return *code == "0" ? pairs : Pairs{};
        ++counted;
        // A line without a colon is dropped, though it has already counted towards the limit.
        if (auto pair = pair_of(text)) pairs.push_back(std::move(*pair));
    }
    return pairs;
}

// Narrows down in steps, and each early return leaves the remaining fields at none. The transmit
// frequency is asked for only once split is known to be on.
SplitState read_second(Link& link, const Abilities& abilities, std::uint64_t receive_hz) {
    SplitState state;
    if (!abilities.split_vfo) return state;
    const Pairs split = extended(link, "s");
    // "1" means on, any other value means off, and a missing key leaves the state unknown.
    if (const std::string* value = find(split, "Split")) state.split = *value == "1";
    // Comparing the optional with true stops here both when split is off and when it is unknown.
    if (!abilities.freq_targetable || state.split != true) return state;
    auto frequency_of = [](const Pairs& pairs, std::string_view key) -> std::optional<std::uint64_t> {
        const std::string* value = find(pairs, key);
        return value ? frequency(*value) : std::nullopt;
    };
    if (abilities.main_sub) {
        const auto sub = frequency_of(extended(link, "\\get_vfo_info Sub"), "Freq");
        const auto main = frequency_of(extended(link, "\\get_vfo_info Main"), "Freq");
        // Sub counts as the transmit side only if Main is still where the reading found the
        // receiver. With 14195000 received, Main 14195000 and Sub 14200000 give 14200000; with
        // Main at 14196000 the result stays none.
        if (sub && main && *main == receive_hz && *sub != receive_hz) state.split_tx_hz = sub;
    } else if (abilities.split_freq && abilities.vfo_a_b) {
        // Reached only when the dump named neither Main nor Sub.
        const auto tx = frequency_of(extended(link, "i"), "TX Frequency");
        if (tx && *tx != receive_hz) state.split_tx_hz = tx;
    }
    return state;
}

// Ends at the status line, at the end of the connection or at the line limit, and returns what was
// learnt by then. Flags not seen stay false, so read_second asks less rather than failing. A
// time-out still throws.
Abilities abilities(Link& link) {
    link.replies.begin();
    send(link, "\\dump_caps\n");
    Abilities found;
    for (std::size_t i = 0; i < DUMP_LINES; ++i) {
        const std::optional<std::string> line = next_line(link);
        if (!line) break;
        const std::string_view text = unicode::trim(*line);
        if (status_code(text)) break;
        learn(found, text);
    }
    return found;
}

bool settable_mode(std::string_view mode) noexcept {
    for (std::string_view m : SETTABLE_MODES)
        if (m == mode) return true;
    return false;
}

void tune(const Preferences& settings, std::optional<std::uint64_t> frequency_hz, std::optional<std::string> mode,
          std::shared_ptr<base::Clock> clock) {
    // A mode may come from outside (a spot) and could carry a line of its own.
    if (mode && !settable_mode(*mode))
        throw Error(i18n::text("Radia nie da się przestawić na ten tryb.", "The radio cannot be set to this mode."));
    Link link = connect(settings, std::move(clock));
    // One command, one answer line, and only exactly "RPRT 0" counts as accepted. The first
    // refusal throws, so a refused frequency means the mode is never sent, while a refused mode
    // leaves the new frequency set.
    auto command = [&](const std::string& text) {
        link.replies.begin();
        send(link, text + "\n");
        const std::optional<std::string> line = next_line(link);
        if (!line) throw closed_text();
        const std::string_view answer = unicode::trim(*line);
        if (answer != "RPRT 0")
            throw Error(i18n::text(fmt::format("Radio nie przyjęło polecenia „{}” ({}).", text, answer),
                                   fmt::format("The radio did not accept “{}” ({}).", text, answer)));
    };
    if (frequency_hz && *frequency_hz > 0) command("F " + std::to_string(*frequency_hz));
    // For 14074000 and PKTUSB the link carries "F 14074000" and then "M PKTUSB 0". To Hamlib a
    // passband of 0 means the radio's default width for that mode.
    if (mode) command("M " + *mode + " 0");
}

std::string identify(std::string_view host, std::uint16_t port, std::shared_ptr<base::Clock> clock) {
    Preferences settings;
    settings.enabled = true;
    settings.host = std::string(host);
    settings.port = port;
    Link link = connect(settings, std::move(clock));
    // The dump runs under the deadline armed at connecting.
    link.replies.write("\\dump_caps\n");
    Identity identity;
    std::string line;
    // Stops as soon as both names are known. The rest of the dump stays unread, which does no harm
    // because this link is dropped on return.
    for (std::size_t i = 0; i < IDENTIFY_LINES && !identity.complete(); ++i) {
        line.clear();
        if (link.replies.read_line(line) == 0) break;
        const std::string_view text = unicode::trim(line);
        if (const auto code = status_code(text)) {
            // The dump's own closing "RPRT 0" is its success, not a failure to read.
            if (*code != "0") (void)reply(text);
            break;
        }
        learn(identity, text);
    }
    std::string name = identity.text();
    // A model without a maker is enough, but a maker alone gives an empty text and ends here.
    if (name.empty()) throw Error(i18n::text("rigctld nie podał modelu radia.", "rigctld did not name the radio."));
    return name;
}

Reading read_once(std::string_view host, std::uint16_t port, std::shared_ptr<base::Clock> clock) {
    Preferences settings;
    settings.enabled = true;
    settings.host = std::string(host);
    settings.port = port;
    Link link = connect(settings, std::move(clock));
    return read(link);
}

// "RPRT -5" throws with the code "-5"; any other line, even an empty one, comes back as a value
// for the caller to judge.
std::string reply(std::string_view line) {
    const std::string_view text = unicode::trim(line);
    if (text.size() >= 5 && text.starts_with("RPRT ")) throw could_not_read(text.substr(5));
    return std::string(text);
}

// Decides by the markers net puts on the error, not by its text, so the wording can change freely.
Error silent(const Error& io, bool rotator) {
    if (io.has_marker(net::CLOSED_MARKER))
        return rotator ? Error(i18n::text("rotctld zamknął połączenie.", "rotctld closed the connection."))
                       : closed_text();
    if (io.has_marker(net::TIMED_OUT_MARKER)) {
        if (rotator)
            return Error(i18n::text(
                "rotctld działa, ale sterownik rotora mu nie odpowiada. Sprawdź, czy sterownik jest włączony i "
                "podłączony, a w ustawieniach rotora — port COM, model i prędkość.",
                "rotctld is running, but the rotator controller does not answer it. Check the controller is on and "
                "connected, and the COM port, model and speed in the rotator settings."));
        return Error(i18n::text(
            "rigctld działa, ale radio mu nie odpowiada. Sprawdź, czy radio jest włączone i podłączone, a w "
            "ustawieniach radia — port COM, model i prędkość.",
            "rigctld is running, but the radio does not answer it. Check the radio is on and connected, and the COM "
            "port, model and speed in the radio settings."));
    }
    return io;
}

}  // namespace kelvorn::rig

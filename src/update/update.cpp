/*
 * Asks an endpoint for the newest version and keeps the answer in a small JSON state. load_file
 * gives the stored State, check refreshes it through the fetch function it is handed, and view
 * turns it into an Update, deciding there whether the known version is newer than CURRENT. check
 * changes the State only in memory: the caller has to pass it to save_file for the day and the
 * answer to last. An automatic check stays quiet on failure, while a forced one throws.
 */
#include "update/update.hpp"

#include <charconv>
#include <system_error>

#include "base/error.hpp"
#include "base/file.hpp"
#include "http/http.hpp"
#include "json/json.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::update {
namespace {

// The order of the rows is the index State::read switches on: 0 is enabled, 4 is url. Moving or
// inserting a row means renumbering the cases there, and the keys must stay those State::write
// puts out.
constexpr json::FieldRule STATE_FIELDS[] = {
    {"enabled", false, true},  {"checked_on", false, true}, {"announced", false, true},
    {"latest", false, true},   {"url", false, true},
};
constexpr json::RecordShape STATE_SHAPE{"struct State", STATE_FIELDS};

constexpr json::FieldRule ANSWER_FIELDS[] = {{"version", false, true}, {"url", false, true}};
constexpr json::RecordShape ANSWER_SHAPE{"struct Answer", ANSWER_FIELDS, true};

// A JSON null becomes nullopt, the reverse of write_optional, so an absent value survives a save
// and a load.
std::optional<std::string> read_optional_text(json::Input& in) {
    if (in.take_null()) return std::nullopt;
    return in.read_string("a string");
}

void write_optional(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
        w.string(*v);
    else
        w.null();
}

constexpr std::size_t ANSWER_CAP = 2 * 1024 * 1024;
constexpr std::size_t STATE_FILE_CAP = 1024 * 1024;

}  // namespace

State State::read(json::Input& in) {
    State s;
    json::read_record(in, STATE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: s.enabled = in.read_bool(); break;
            case 1: in.read_string(s.checked_on, "a string"); break;
            case 2: s.announced = in.read_bool(); break;
            case 3: s.latest = read_optional_text(in); break;
            default: s.url = read_optional_text(in); break;
        }
    });
    return s;
}

void State::write(json::Writer& w) const {
    w.begin_object();
    w.key("enabled");
    w.boolean(enabled);
    w.member("checked_on", checked_on);
    w.key("announced");
    w.boolean(announced);
    write_optional(w, "latest", latest);
    write_optional(w, "url", url);
    w.end_object();
}

State State::from_text(std::string_view text) {
    try {
        return json::read_text<State>(text);
    } catch (const Error& e) {
        throw Error(i18n::text("stan sprawdzania aktualizacji", "update state"), e);
    }
}

Answer Answer::read(json::Input& in) {
    Answer a;
    json::read_record(in, ANSWER_SHAPE, [&](std::size_t i) {
        if (i == 0)
            a.version = read_optional_text(in);
        else
            a.url = read_optional_text(in);
    });
    return a;
}

Answer Answer::from_text(std::string_view text) {
    try {
        return json::read_text<Answer>(text);
    } catch (const Error& e) {
        throw Error(i18n::text("odpowiedź o aktualizacjach", "update answer"), e);
    }
}

void Update::write(json::Writer& w) const {
    w.begin_object();
    w.key("enabled");
    w.boolean(enabled);
    w.member("current", current);
    write_optional(w, "latest", latest);
    w.key("newer");
    w.boolean(newer);
    write_optional(w, "url", url);
    w.end_object();
}

std::string endpoint_base() {
    std::string host = http::update_host();
    return host.empty() ? std::string() : "https://" + host;
}

std::string fetch_endpoint(const std::string& url) {
    http::Request r;
    r.url = url;
    r.max_bytes = ANSWER_CAP;
    r.timeout = std::chrono::milliseconds(8000);
    r.who = "update server";
    return http::get(r).body;
}

Update check(State& state, const Fetch& fetch, std::string_view base, std::string_view today,
             bool force) {
    // The days are compared as text for equality only, so a stored day later than today asks as
    // well, and so does the empty checked_on of a new State. Forcing overrides both the day and
    // enabled being false.
    bool ask = force || (state.enabled && state.checked_on != today);
    if (!ask) return view(state);
    if (base.empty()) {
        // A build without an endpoint asks nothing; only a forced check says so.
        if (force) throw Error(i18n::text("sprawdzanie aktualizacji nie jest ustawione w tej wersji programu", "update check is not configured in this build"));
        return view(state);
    }
    std::string url = std::string(base) + "/v1/latest?v=" + std::string(CURRENT) + "&os=linux";
    if (!state.announced) url += "&first=1";
    Answer answer;
    try {
        // Fetched and parsed into a local before state is touched: when either step fails,
        // checked_on keeps its old day, and the next automatic check asks again.
        answer = Answer::from_text(fetch(url));
    } catch (const Error&) {
        if (force) throw;
        return view(state);
    }
    state.checked_on = std::string(today);
    state.announced = true;
    // A null version in the answer clears the one known before; view then has nothing to compare
    // and leaves newer false.
    state.latest = std::move(answer.version);
    state.url = std::move(answer.url);
    return view(state);
}

Update view(const State& state) {
    Update u;
    u.enabled = state.enabled;
    u.latest = state.latest;
    u.url = state.url;
    if (state.latest) {
        // The arrays compare number by number from the left, so 1.10.0 is above 1.9.9, which a
        // comparison of texts would reverse. A version that does not parse on either side leaves
        // newer false.
        auto l = parts(*state.latest), c = parts(CURRENT);
        u.newer = l && c && *l > *c;
    }
    return u;
}

std::optional<std::array<std::uint32_t, 3>> parts(std::string_view version) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!version.empty() && blank(version.front())) version.remove_prefix(1);
    while (!version.empty() && blank(version.back())) version.remove_suffix(1);
    std::array<std::uint32_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = version.find('.');
        // The first two numbers need a dot after them: "1.2" fails here in the second round, while
        // the third piece may run to the end of the text.
        if (dot == std::string_view::npos && i < 2) return std::nullopt;
        std::string_view piece = version.substr(0, dot);
        version = dot == std::string_view::npos ? std::string_view{} : version.substr(dot + 1);
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        if (piece.empty()) return std::nullopt;
        std::uint32_t n = 0;
        // from_chars takes no sign for an unsigned number and stops at the first other character,
        // so "3-beta" ends early and is refused; 4294967296 is refused as out of range.
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        out[i] = n;
    }
    return out;
}

std::optional<State> load_file(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec && status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    // Only a missing file means no state yet. Other status errors go on to read_file, so that they
    // are not mistaken for a first start.
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    std::string text = base::read_file(path, STATE_FILE_CAP);
    return State::from_text(text);
}

void save_file(const std::filesystem::path& path, const State& state) {
    std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent, and there is no folder to make.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) throw Error(i18n::text("nie można utworzyć ", "cannot create ") + parent.string() + ": " + ec.message());
    }
    // Every logbook's facade writes this one file, maybe two at once: each
    // write goes through a temporary file of its own and one rename, so a
    // reader meets an old or a new whole state, and neither writer finds its
    // temporary file taken away by the other.
    base::write_file_atomic(path, json::compact(state));
}

}  // namespace kelvorn::update

/*
 * Keeps the LoTW accounts and the upload settings in the store's meta table, and finds the local
 * TQSL program and its station locations. Accounts map a login to the id of a secret, so the
 * password itself stays out of the JSON record; configure swaps a new secret in, and AccountView
 * lists accounts without the id. The finders take their environment values as arguments, and thin
 * wrappers supply the real ones. A missing program or an unreadable station file gives an empty
 * answer, not an error.
 */
#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "lotw/lotw.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::lotw {

namespace fs = std::filesystem;

namespace {

constexpr std::array<json::FieldRule, 2> ACCOUNT_FIELDS{{{"secret", true, false}, {"since", false, false}}};
constexpr json::RecordShape ACCOUNT_SHAPE{"struct Account", ACCOUNT_FIELDS, true};
constexpr std::array<json::FieldRule, 2> UPLOAD_FIELDS{{{"tqsl", false, false}, {"locations", false, false}}};
constexpr json::RecordShape UPLOAD_SHAPE{"struct Upload", UPLOAD_FIELDS, true};

constexpr std::size_t LOGIN_LIMIT = 32;
constexpr std::size_t PASSWORD_LIMIT = 128;
// Real station data files hold a few dozen locations; a file far past that is
// not TQSL's, and is not read whole into memory.
constexpr std::size_t STATION_DATA_LIMIT = 4 * 1024 * 1024;

// Lower case is refused here because configure upper-cases the login before testing it.
bool login_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '_';
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    // The error_code form answers false for a missing or unreachable path instead of throwing.
    return fs::is_regular_file(path, ec);  // follows symbolic links
}

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // A variable set to nothing gives an empty view, not none. The view points into the
    // environment, so it must not outlive a change to that variable.
    return std::string_view(value);
}

}  // namespace

Account Account::read(json::Input& in) {
    Account a;
    json::read_record(in, ACCOUNT_SHAPE, [&](std::size_t i) {
        if (i == 0) a.secret = json::read_uuid(in);
        else in.read_string(a.since, "a string");
    });
    return a;
}

void Account::write(json::Writer& w) const {
    w.begin_object();
    w.key("secret");
    json::write_uuid(w, secret);
    w.member("since", since);
    w.end_object();
}

void AccountView::write(json::Writer& w) const {
    w.begin_object();
    w.member("user", user);
    w.member("since", since);
    w.end_object();
}

Upload Upload::read(json::Input& in) {
    Upload u;
    json::read_record(in, UPLOAD_SHAPE, [&](std::size_t i) {
        if (i == 0) {
            in.read_string(u.tqsl, "a string");
        } else {
            json::read_map(in, [&](const std::string& key) {
                u.locations.insert_or_assign(key, in.read_string("a string"));
            });
        }
    });
    return u;
}

void Upload::write(json::Writer& w) const {
    w.begin_object();
    w.member("tqsl", tqsl);
    w.key("locations");
    w.begin_object();
    for (const auto& [call, name] : locations) w.member(call, name);
    w.end_object();
    w.end_object();
}

void Location::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    w.member("call", call);
    w.end_object();
}

Accounts accounts(store::Store& store) {
    return store::get_json<Accounts>(store.connection(), store::Table::meta, ACCOUNTS_KEY).value_or(Accounts{});
}

Upload upload(store::Store& store) {
    return store::get_json<Upload>(store.connection(), store::Table::meta, UPLOAD_KEY).value_or(Upload{});
}

void configure(store::Store& store, std::string_view user, std::string_view password) {
    // The password only ever in a wiped buffer, as given: blanks count.
    const base::SecretBuffer secret(password);
    // The login is the map key, so " sp1abc " and "SP1ABC" are one account.
    const std::string login = unicode::ascii_upper(unicode::trim(user));
    bool login_ok = !login.empty() && login.size() <= LOGIN_LIMIT;
    for (char c : login) login_ok = login_ok && login_char(c);
    if (!login_ok)
        throw Error(i18n::text("Podaj login LoTW — zwykle to Twój znak.",
                               "Enter the LoTW login — usually your callsign."));
    // Counted in bytes: a letter outside ASCII takes two or more of the 128.
    if (secret.empty() || secret.size() > PASSWORD_LIMIT)
        throw Error(i18n::text("Podaj hasło do LoTW.", "Enter the LoTW password."));

    store::swap_secret_in<Accounts>(store, ACCOUNTS_KEY, secret,
                                    [&](Accounts& map, const base::Uuid& fresh) -> std::optional<base::Uuid> {
                                        // Both values are copied out before insert_or_assign
                                        // overwrites the entry. The callback answers the id the
                                        // login pointed at until now, or none for a new login;
                                        // since is carried over, so a password change does not
                                        // reset it.
                                        std::optional<base::Uuid> replaced;
                                        std::string since;
                                        if (auto it = map.find(login); it != map.end()) {
                                            replaced = it->second.secret;
                                            since = it->second.since;
                                        }
                                        map.insert_or_assign(login, Account{fresh, std::move(since)});
                                        return replaced;
                                    });
}

std::vector<AccountView> configured(store::Store& store) {
    std::vector<AccountView> out;
    for (const auto& [login, account] : accounts(store)) out.push_back({login, account.since});
    return out;
}

void disconnect(store::Store& store, std::string_view user) {
    store::drop_account_secret<Accounts>(store, ACCOUNTS_KEY, user);
}

std::vector<base::Uuid> secrets(store::Store& store) { return store::account_secrets(accounts(store)); }

void set_tqsl(store::Store& store, std::string_view path) {
    // The whole record is read first so that saving the path keeps the stored locations. A blank
    // path is saved as empty, which find_tqsl_in takes as no choice.
    Upload settings = upload(store);
    settings.tqsl = std::string(unicode::trim(path));
    store::set_meta(store.connection(), UPLOAD_KEY, settings);
}

std::optional<fs::path> find_tqsl_in(std::string_view configured, std::optional<std::string_view> path_variable) {
    const std::string_view chosen = unicode::trim(configured);
    // A chosen path is final: when neither it nor the program inside it as a macOS application
    // bundle is a regular file, the search ends without trying PATH.
    if (!chosen.empty()) {
        const fs::path path{std::string(chosen)};
        if (regular_file(path)) return path;
        const fs::path inside = path / "Contents" / "MacOS" / "tqsl";
        if (regular_file(inside)) return inside;
        return std::nullopt;
    }
    std::vector<fs::path> candidates;
    if (path_variable) {
        std::string_view rest = *path_variable;
        while (true) {
            // Each entry between colons gives one candidate, in order, and an empty entry means
            // the current directory: "/a::/b" gives /a/tqsl, tqsl and /b/tqsl.
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            candidates.push_back(entry.empty() ? fs::path("tqsl") : fs::path(std::string(entry)) / "tqsl");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Tried after PATH, so an installation found there wins.
    candidates.emplace_back("/usr/bin/tqsl");
    candidates.emplace_back("/usr/local/bin/tqsl");
    for (const fs::path& candidate : candidates)
        if (regular_file(candidate)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> find_tqsl(std::string_view configured) {
    return find_tqsl_in(configured, environment("PATH"));
}

std::string unescape(std::string_view text) {
    std::string out(text);
    // The ampersand entity comes last so that nothing is decoded twice: "&amp;lt;" ends as "&lt;",
    // while an earlier ampersand pass would let it become "<".
    constexpr std::pair<std::string_view, std::string_view> ENTITIES[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : ENTITIES) {
        std::string next;
        next.reserve(out.size());
        std::size_t at = 0;
        while (true) {
            const std::size_t found = out.find(entity, at);
            if (found == std::string::npos) break;
            next.append(out, at, found - at);
            next.append(plain);
            at = found + entity.size();
        }
        next.append(out, at, std::string::npos);
        out = std::move(next);
    }
    return out;
}

// Scans for markers rather than parsing XML. A block runs from one <StationData to the next, so an
// element whose name merely begins that way, such as <StationDataFile>, also opens a block and is
// dropped when its tag has no name.
std::vector<Location> locations_of(std::string_view text) {
    constexpr std::string_view START = "<StationData";
    constexpr std::string_view MARKER = "name=\"";
    constexpr std::string_view CALL_OPEN = "<CALL>";
    constexpr std::string_view CALL_CLOSE = "</CALL>";
    std::vector<Location> out;
    std::size_t at = text.find(START);
    while (at != std::string_view::npos) {
        const std::size_t body = at + START.size();
        const std::size_t next = text.find(START, body);
        const std::string_view block = text.substr(body, next == std::string_view::npos ? std::string_view::npos
                                                                                       : next - body);
        // Advanced before the checks below, since each continue relies on it to reach the next
        // block and finish the loop.
        at = next;

        const std::string_view tag = block.substr(0, block.find('>'));
        const std::size_t marker = tag.find(MARKER);
        if (marker == std::string_view::npos) continue;
        std::string_view name = tag.substr(marker + MARKER.size());
        // npos is the largest value, so the smaller position is the one that exists; with neither,
        // the rest of the tag is kept. The same holds for the call below.
        name = name.substr(0, std::min(name.find('"'), name.find(MARKER)));
        const std::string decoded = unescape(name);
        if (decoded.empty()) continue;

        const std::size_t open = block.find(CALL_OPEN);
        if (open == std::string_view::npos) continue;
        std::string_view call = block.substr(open + CALL_OPEN.size());
        call = call.substr(0, std::min(call.find(CALL_CLOSE), call.find(CALL_OPEN)));
        // A location needs a name and a <CALL> tag, but the call itself may be empty.
        out.push_back({decoded, unicode::ascii_upper(unescape(unicode::trim(call)))});
    }
    return out;
}

std::vector<Location> locations_in(std::optional<std::string_view> tqsldir, std::optional<std::string_view> home) {
    fs::path folder;
    // An empty TQSLDIR counts as unset and falls through to the home folder.
    if (tqsldir && !tqsldir->empty()) folder = fs::path(std::string(*tqsldir));
    else if (home) folder = fs::path(std::string(*home)) / ".tqsl";
    else return {};
    std::string text;
    try {
        text = base::read_file(folder / "station_data", STATION_DATA_LIMIT);
    } catch (const Error&) {
        return {};
    } catch (const std::exception&) {
        return {};
    }
    // One bad byte sequence rejects the whole file, not just the location that holds it.
    if (!base::valid_utf8(text)) return {};
    return locations_of(text);
}

std::vector<Location> locations() { return locations_in(environment("TQSLDIR"), environment("HOME")); }

// Only builds the error, in the current language; throwing it is left to the caller.
Error unreachable() {
    return Error(i18n::text("Nie można połączyć się z LoTW. Spróbuj ponownie.", "Cannot connect to LoTW. Try again."));
}

}  // namespace kelvorn::lotw

// The registry: programs as packs plus settings, the legacy list moved into
// that form once, and the three writers, each one write transaction.
#include "programs/registry.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "base/error.hpp"
#include "base/text_memo.hpp"
#include "i18n/i18n.hpp"
#include "model/rules.hpp"
#include "programs/files.hpp"
#include "programs/report.hpp"
#include "rules/signed_pack.hpp"
#include "sqlite/sqlite.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::programs {

namespace {

constexpr std::string_view SETTING_PREFIX = "program:";
constexpr std::string_view REMOVED = "removed";
constexpr std::size_t PACKS_MAX = 64;
constexpr std::size_t SETTING_VERSIONS_MAX = 4096;

// A listed program and where it comes from: a setting, or the legacy list.
struct Listed {
    Program program;
    bool legacy = false;
};

bool row_exists(sqlite::Connection& conn, std::string_view sql, std::string_view id) {
    sqlite::CachedStatement st = conn.cached(sql);
    st->bind_text(1, id);
    st->step();
    return st->column_int64(0) != 0;
}

bool meta_exists(sqlite::Connection& conn, std::string_view key) {
    return row_exists(conn, "SELECT EXISTS(SELECT 1 FROM meta WHERE id=?1)", key);
}

std::int64_t rows_in(sqlite::Connection& conn, std::string_view sql) {
    sqlite::CachedStatement st = conn.cached(sql);
    st->step();
    return st->column_int64(0);
}

bool migrated(sqlite::Connection& conn) {
    // Only JSON true counts; anything else is read as "not yet".
    const std::optional<std::string> text = store::detail::row_text(conn, store::Table::meta, MIGRATED_KEY);
    return text && *text == "true";
}

std::optional<std::vector<Program>> legacy_list(sqlite::Connection& conn) {
    return store::get_json<std::vector<Program>>(conn, store::Table::meta, LEGACY_KEY);
}

void delete_meta(sqlite::Connection& conn, std::string_view key) {
    sqlite::CachedStatement st = conn.cached("DELETE FROM meta WHERE id = ?");
    st->bind_text(1, key);
    st->run();
}

// Moves the legacy entries that can move; inside the caller's write transaction.
// Whether an entry can is decided before anything is written, so that a refusal
// of one entry never undoes the others and the move completes.
void move_legacy(store::Store& store, const store::Identity& identity) {
    sqlite::Connection& conn = store.connection();
    if (migrated(conn)) return;
    std::optional<std::vector<Program>> legacy;
    try {
        legacy = legacy_list(conn);
    } catch (const Error&) {
        return;  // unreadable: left as it is, the mark unset
    }
    if (!legacy) return;
    const std::map<std::string, std::string> latest = store.settings_under(SETTING_PREFIX);
    std::int64_t packs = rows_in(conn, "SELECT count(*) FROM packs");
    std::int64_t versions = rows_in(conn, "SELECT count(*) FROM settings");
    std::vector<Program> stayed;
    for (Program& entry : *legacy) {
        const bool movable = [&] {
            if (!entry.signed_pack) return false;
            try {
                rules::validate_signed(*entry.signed_pack);
            } catch (const Error&) {
                return false;
            }
            if (crypto::digest(entry.signed_pack->body) != entry.digest) return false;
            const std::string key = state_key(entry.digest, entry.station_callsign);
            if (!model::program_setting(key)) return false;
            const bool kept =
                row_exists(conn, "SELECT EXISTS(SELECT 1 FROM packs WHERE id=?1)", crypto::digest(*entry.signed_pack));
            if (!kept && packs >= static_cast<std::int64_t>(PACKS_MAX)) return false;
            if (!latest.contains(key) && versions >= static_cast<std::int64_t>(SETTING_VERSIONS_MAX)) return false;
            return true;
        }();
        if (!movable) {
            stayed.push_back(std::move(entry));
            continue;
        }
        const std::string key = state_key(entry.digest, entry.station_callsign);
        if (!row_exists(conn, "SELECT EXISTS(SELECT 1 FROM packs WHERE id=?1)", crypto::digest(*entry.signed_pack)))
            ++packs;
        store.keep_pack(*entry.signed_pack);
        if (!latest.contains(key)) {
            store.write_setting(key, entry.active ? "on" : "off", identity);
            ++versions;
        }
    }
    if (stayed.empty())
        delete_meta(conn, LEGACY_KEY);
    else
        store::set_meta(conn, LEGACY_KEY, stayed);
    store::set_meta(conn, MIGRATED_KEY, true);
}

// The move where the connection allows a write, its failures dropped: outside a
// transaction in one of its own, inside a write transaction as a savepoint,
// never inside a read transaction. The legacy row is looked at before any write
// lock is taken. The identity is read first unless the caller has it.
void settle_legacy(store::Store& store, const store::Identity* identity) {
    sqlite::Connection& conn = store.connection();
    if (migrated(conn) || !meta_exists(conn, LEGACY_KEY)) return;
    // Inside a read transaction nothing is moved: the identity is not even read.
    if (conn.holds() == sqlite::Connection::Holds::read) return;
    try {
        std::optional<store::Identity> own;
        if (!identity) identity = &own.emplace(store.identity());
        (void)store::migrate_where_writable(conn, [&] { move_legacy(store, *identity); });
    } catch (const Error&) {
        // Tried again by the next listing.
    }
}

// A kept pack and the digest of its rules, the program's digest.
struct Pack {
    SignedPack pack;
    std::string body_digest;
};

// Every listing (each contest entry, each snapshot) reads every pack, and packs
// are written once: each row's text is parsed and its rules digested once per
// process.
std::vector<std::shared_ptr<const Pack>> all_packs(sqlite::Connection& conn) {
    static base::TextMemo<Pack> parsed(4 * PACKS_MAX);
    std::vector<std::shared_ptr<const Pack>> out;
    sqlite::CachedStatement st = conn.cached("SELECT json FROM packs ORDER BY id");
    while (st->step())
        out.push_back(parsed.get(st->column_text(0), [](std::string_view text) {
            Pack p{store::detail::read_whole<SignedPack>(text), {}};
            p.body_digest = crypto::digest(p.pack.body);
            return p;
        }));
    return out;
}

std::vector<Listed> listed(store::Store& store, const store::Identity* identity) {
    (void)store.context();
    settle_legacy(store, identity);
    sqlite::Connection& conn = store.connection();

    std::map<std::string, const SignedPack*> by_body;
    const std::vector<std::shared_ptr<const Pack>> packs = all_packs(conn);
    for (const std::shared_ptr<const Pack>& pack : packs) by_body.emplace(pack->body_digest, &pack->pack);

    std::vector<Listed> out;
    for (const auto& [key, value] : store.settings_under(SETTING_PREFIX)) {
        if (value == REMOVED) continue;
        const std::optional<model::ProgramKey> parts = model::program_setting(key);
        if (!parts) continue;
        const auto pack = by_body.find(std::string(parts->digest));
        if (pack == by_body.end()) continue;
        Listed l;
        l.program.digest = std::string(parts->digest);
        l.program.rules = pack->second->body;
        l.program.station_callsign = std::string(parts->code);
        l.program.signed_pack = *pack->second;
        l.program.active = value == "on";
        out.push_back(std::move(l));
    }
    if (std::optional<std::vector<Program>> legacy = legacy_list(conn))
        for (Program& entry : *legacy) {
            const bool listed_already = std::any_of(out.begin(), out.end(), [&](const Listed& l) {
                return l.program.digest == entry.digest && l.program.station_callsign == entry.station_callsign;
            });
            if (!listed_already) out.push_back({std::move(entry), true});
        }
    std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
        if (a.program.rules.name != b.program.rules.name) return a.program.rules.name < b.program.rules.name;
        return a.program.station_callsign < b.program.station_callsign;
    });
    return out;
}

std::vector<Listed>::iterator find_listed(std::vector<Listed>& list, std::string_view digest,
                                          std::string_view station) {
    return std::find_if(list.begin(), list.end(), [&](const Listed& l) {
        return l.program.digest == digest && l.program.station_callsign == station;
    });
}

// The program's new state where its listing reads it: its setting, or for an
// entry of the legacy list (listed from that list whatever a setting says) the
// list itself, rewritten even when it is left empty.
void write_state(store::Store& store, const Listed& l, std::string_view state, const store::Identity& identity) {
    const Program& program = l.program;
    if (!l.legacy) {
        store.write_setting(state_key(program.digest, program.station_callsign), state, identity);
        return;
    }
    sqlite::Connection& conn = store.connection();
    std::vector<Program> legacy = legacy_list(conn).value_or(std::vector<Program>{});
    const auto is_it = [&](const Program& p) {
        return p.digest == program.digest && p.station_callsign == program.station_callsign;
    };
    if (state == REMOVED)
        std::erase_if(legacy, is_it);
    else
        for (Program& p : legacy)
            if (is_it(p)) p.active = state == "on";
    store::set_meta(conn, LEGACY_KEY, legacy);
}

// `change` of the listed program (digest, station) and this device's identity,
// in one write transaction; the identity is read before the lock is taken.
template <class F>
auto change_listed(store::Store& store, std::string_view digest, std::string_view station,
                   std::string_view not_listed, F&& change) {
    (void)store.context();
    const store::Identity identity = store.identity();
    sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
    std::vector<Listed> programs = listed(store, &identity);
    const auto it = find_listed(programs, digest, station);
    if (it == programs.end()) throw Error(std::string(not_listed));
    auto out = change(*it, identity);
    tx.commit();
    return out;
}

// Every version's kept report of the program for its station: its own row
// always, another row only when it reads as a report of the same rules id.
void delete_reports(sqlite::Connection& conn, const Program& program) {
    const std::string own = report_key(program.digest, program.station_callsign);
    std::set<std::string> doomed{own};
    {
        sqlite::Statement st = conn.prepare("SELECT id, json FROM meta WHERE id LIKE 'award_result:%'");
        while (st.step()) {
            std::string id(st.column_text(0));
            if (id == own) continue;
            try {
                const Report r = store::detail::read_whole<Report>(st.column_text(1));
                if (r.program.rules.id == program.rules.id && r.program.station_callsign == program.station_callsign)
                    doomed.insert(std::move(id));
            } catch (const Error&) {
            }
        }
    }
    for (const std::string& id : doomed) delete_meta(conn, id);
}

}  // namespace

std::string state_key(std::string_view digest, std::string_view station) {
    std::string key(SETTING_PREFIX);
    key += digest;
    key += ':';
    key += station;
    return key;
}

namespace {
std::atomic<std::uint64_t> LISTS{0};
}

std::uint64_t list_calls() noexcept { return LISTS.load(); }

std::vector<Program> list(store::Store& store) {
    LISTS.fetch_add(1);
    std::vector<Program> out;
    for (Listed& l : listed(store, nullptr)) out.push_back(std::move(l.program));
    return out;
}

void migrate_legacy(store::Store& store) {
    try {
        if (!meta_exists(store.connection(), store::CONTEXT_KEY)) return;
        settle_legacy(store, nullptr);
    } catch (const Error&) {
    }
}

Program install(store::Store& store, std::string_view text, std::string_view station) {
    (void)store.context();
    Program candidate = parse(text, station);
    const store::Identity identity = store.identity();
    sqlite::Connection& conn = store.connection();
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    const std::vector<Listed> programs = listed(store, &identity);
    const auto same = std::find_if(programs.begin(), programs.end(), [&](const Listed& l) {
        return l.program.rules.id == candidate.rules.id && l.program.station_callsign == candidate.station_callsign;
    });
    if (same == programs.end()) {
        if (programs.size() >= PROGRAMS_MAX)
            throw Error(i18n::text("limit 256 programów w dzienniku został osiągnięty",
                                   "the limit of 256 programs in a log has been reached"));
        store.keep_pack(*candidate.signed_pack);
        store.write_setting(state_key(candidate.digest, candidate.station_callsign), "off", identity);
        tx.commit();
        return candidate;
    }
    const Program& existing = same->program;
    if (existing.signed_pack && existing.signed_pack->signer != candidate.signed_pack->signer)
        throw Error(i18n::text("Aktualizacja programu musi pochodzić od tego samego klucza autora",
                               "A program update must come from the same author key"));
    candidate.active = existing.active;
    if (existing.digest == candidate.digest) return existing;
    if (candidate.rules.version <= existing.rules.version)
        throw Error(i18n::text("inny szablon o tym identyfikatorze jest już dodany; zwiększ wersję lub użyj innego id",
                               "another template with this identifier is already added; raise the version or use a "
                               "different id"));
    // A kept report that no longer reads is not carried over: the new version
    // is evaluated afresh instead.
    const std::string old_key = report_key(existing.digest, existing.station_callsign);
    if (std::optional<std::string> kept = store::detail::row_text(conn, store::Table::meta, old_key)) {
        bool reads = true;
        try {
            (void)store::detail::read_whole<Report>(*kept);
        } catch (const Error&) {
            reads = false;
        }
        if (reads)
            store::detail::set_meta_text(conn, report_key(candidate.digest, candidate.station_callsign), *kept);
    }
    store.keep_pack(*candidate.signed_pack);
    store.write_setting(state_key(candidate.digest, candidate.station_callsign), candidate.active ? "on" : "off",
                        identity);
    write_state(store, *same, REMOVED, identity);
    tx.commit();
    return candidate;
}

Program set_active(store::Store& store, std::string_view digest, std::string_view station, bool on) {
    return change_listed(store, digest, station, "Program nie jest dodany do tego dziennika",
                         [&](Listed& l, const store::Identity& identity) {
                             if (on) (void)verified(l.program);
                             write_state(store, l, on ? "on" : "off", identity);
                             Program out = std::move(l.program);
                             out.active = on;
                             return out;
                         });
}

void remove(store::Store& store, std::string_view digest, std::string_view station) {
    (void)change_listed(store, digest, station, "program nie jest dodany do tego logu",
                        [&](Listed& l, const store::Identity& identity) {
                            write_state(store, l, REMOVED, identity);
                            delete_reports(store.connection(), l.program);
                            return true;
                        });
}


}  // namespace kelvorn::programs

/*
 * Supplies the test programs with rule packs, signed program files, contacts and a store to put
 * them in. A pack from pack() goes through signed_with() and file_of() to become file text, which
 * ProgramsTest::installed() installs and, unless told otherwise, switches on. Contacts take a
 * separate path through add() into the same store, where verdicts and reports then find them. The
 * key-set cache KEYS is shared between tests, so the fixture clears it before each one.
 */
#pragma once
// Packs signed with the first key of RFC 8032 (or another), program files made
// from them, a joined logbook on a real database file with a manual clock, and
// contacts written through the event log.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "crypto/documents.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "programs/programs.hpp"
#include "replay/rebuild.hpp"
#include "rules/rules.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../support/collection.hpp"

namespace kelvorn::programs::testing_support {

inline constexpr std::string_view RFC8032_SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
inline constexpr std::string_view RFC8032_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Signs as a different key holder than RFC8032_SECRET, the default of signed_with() and file_of().
inline constexpr std::string_view OTHER_SECRET = "4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108";

// A valid "vizeroz/3" pack: one point per distinct key of `unique_by`, a target.
inline rules::RulePack pack(std::string id, std::string name, std::vector<rules::Field> unique_by = {rules::Field::remote_call},
                            std::uint64_t minimum = 10) {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = std::move(id);
    p.name = std::move(name);
    p.version = 1;
    // With an empty `unique_by` the contacts count by their ids, and no key set is built for the
    // program.
    p.scoring = rules::Scoring{1, std::move(unique_by), std::nullopt};
    p.requirements = rules::Requirements{minimum, {}, {}};
    return p;
}

// A valid pack without scoring (and so without requirements): export recipes only.
inline rules::RulePack exports_only(std::string id, std::string name) {
    // Starting from pack() keeps the format and version the same as in scoring packs.
    rules::RulePack p = pack(std::move(id), std::move(name));
    p.scoring.reset();
    p.requirements.reset();
    p.exports = {export_::ExportRule{"by-station", "By station", export_::OutputFormat::adif,
                                      {export_::GroupBy::station_call}, {"CALL"}}};
    return p;
}

inline SignedPack signed_with(rules::RulePack p, std::string_view secret = RFC8032_SECRET) {
    // Read in its own statement: the order of arguments is unspecified, so p.format read beside
    // std::move(p) could come from a pack already moved from.
    const std::string_view tag = crypto::tag::rule_pack(p.format);
    return SignedPack::create(std::move(p), secret, tag);
}

// The signed program file of the pack.
inline std::string file_of(rules::RulePack p, std::string_view secret = RFC8032_SECRET) {
    return crypto::program_file_text(signed_with(std::move(p), secret));
}

inline std::string template_of(const rules::RulePack& p) { return json::pretty(p); }

inline std::string digest_of(const rules::RulePack& p) { return crypto::digest(p); }

// What an Error said, in three forms; all three are empty when nothing was thrown.
struct Thrown {
    std::string message;
    std::string full;
    std::string marker;
};
// Catches Error alone, so an exception of another type passes through and fails the test instead
// of looking like a refusal.
inline Thrown thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return {e.message(), e.full_message(), e.marker()};
    }
    return {};
}

// Keeps English on for a scope. It needs a named variable, since a temporary would switch it off
// again at the end of its own statement.
struct English {
    English() { i18n::set_english(true); }
    ~English() { i18n::set_english(false); }
};

inline model::Qso contact(std::string call, std::string band = "20m", std::string mode = "CW",
                          std::map<std::string, std::string> fields = {}) {
    model::Qso q = collection_support::contact(std::move(call));
    q.band = std::move(band);
    q.mode = std::move(mode);
    // Replaces the whole map, so no field set by the base contact remains.
    q.fields = std::move(fields);
    return q;
}

inline model::Reference remote(std::string program, std::string code) {
    return model::Reference{std::move(program), std::move(code), model::Side::remote};
}
inline model::Reference local(std::string program, std::string code) {
    return model::Reference{std::move(program), std::move(code), model::Side::local};
}

// Confirms through QRZ and not by card: a program that credits cards alone still answers "wait"
// for such a contact.
inline model::Confirmation qrz_confirmation() {
    model::Confirmation c;
    c.channel = "qrz_rcvd";
    c.fields = {{"APP_KELVORN_QRZ_QSL_RCVD", "Y"}};
    return c;
}

class ProgramsTest : public collection_support::WritingProfileTest {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }
    void SetUp() override {
        WritingProfileTest::SetUp();
        // Tests compare KEYS.builds() with exact numbers, such as 1 after the first verdict, which
        // holds only if earlier tests leave nothing behind.
        KEYS.reset();
    }

    store::Store& store() { return *store_; }
    // A second store on the same profile and secure store, so that a thread can work with one of
    // its own.
    store::Store reopen() { return store::Store::open_with_secure_store(profile(), secure_); }

    std::vector<base::Uuid> add(std::vector<model::Qso> qsos) {
        // Tests index the ids in the order of `qsos`, so ids[1] is the second contact.
        return store_->create_contacts_with(std::move(qsos), store::quiet);
    }
    base::Uuid add(model::Qso q) { return add(std::vector<model::Qso>{std::move(q)}).front(); }
    void confirm_qrz(const base::Uuid& id) { store_->confirm_contacts({{id, qrz_confirmation()}}); }

    Program installed(rules::RulePack p, std::string_view station = "", bool on = true) {
        Program program = install(store(), file_of(std::move(p)), station);
        // Passes the station held by the installed program, not the argument, and keeps the
        // returned program so the caller sees it as active.
        if (on) program = set_active(store(), program.digest, program.station_callsign, true);
        return program;
    }

    std::optional<std::string> meta(std::string_view key) {
        return store::detail::row_text(conn(), store::Table::meta, key);
    }
    // Writes the row directly, so a test can plant text the program functions must cope with, such
    // as a kept report that does not read.
    void put_meta(std::string_view key, std::string_view text) { store::detail::set_meta_text(conn(), key, std::string(text)); }
    std::int64_t count(std::string_view sql) { return collection_support::count(conn(), sql); }
    std::map<std::string, std::string> settings() { return store_->settings_under("program:"); }
};

}  // namespace kelvorn::programs::testing_support

/*
 * Builds a logbook whose contacts follow from their index alone, through remainders by different
 * divisors, so that runs stay comparable while bands, modes, references and confirmations mix.
 * load_views makes a temporary profile and hands its store to write_rich, which passes
 * rich_contact and secret to write_logbook, rebuilds the projection and then adds the QRZ
 * confirmations through the store. The packs do not depend on the logbook: pack fills in the
 * common parts, packs varies them and program_file signs one.
 */
#pragma once
// The logbook the rule-pack and program benchmarks evaluate: contacts with DXCC
// fields, POTA and WWFF references, some VUCC squares, LoTW and card
// confirmations and QRZ logbook confirmations, written through the event log
// into a profile and rebuilt; and the packs they run over it.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.hpp"
#include "crypto/documents.hpp"
#include "replay/rebuild.hpp"
#include "rules/rules.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::rules_bench {

inline std::string secret(int n) { return crypto::hash_bytes("kelvorn rules bench key " + std::to_string(n)); }

// For i = 100 this gives IE4JH on 2m in SSB on 2024-02-10, with DXCC 291, gridsquare KF00 and the
// POTA reference SP-0100.
inline model::Qso rich_contact(std::size_t i) {
    static const char* const bands[] = {"20m", "40m", "15m", "10m", "2m", "80m"};
    static const char* const modes[] = {"CW", "SSB", "FT8"};
    static const char* const dxcc[] = {"269", "230", "291", "223", " 0281", "0", "1000"};
    model::Qso q = bench_support::contact(i);
    char call[24];
    std::snprintf(call, sizeof call, "%c%c%zu%c%c%s", 'A' + static_cast<char>(i % 23), 'A' + static_cast<char>(i / 23 % 26),
                  i / 7 % 10, 'A' + static_cast<char>(i / 11 % 26), 'A' + static_cast<char>(i / 13 % 26),
                  i % 17 == 0 ? "/P" : "");
    q.call = call;
    q.band = bands[i % 6];
    // Dividing by 6 first changes the mode only after a full turn of the bands, so all 18 pairs
    // occur; a plain i % 3 would tie each band to one mode.
    q.mode = modes[i / 6 % 3];
    // Months run from 01 to 09 and days from 10 to 19, so the fixed digits in front always make a
    // valid date.
    q.start_utc = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T12:00:00Z";
    q.fields["DXCC"] = dxcc[i % 7];
    if (i % 3 == 0) q.fields["LOTW_QSL_RCVD"] = "Y";
    if (i % 10 == 1) q.fields["QSL_RCVD"] = "Y";
    if (i % 2 == 0) q.gridsquare = std::string{static_cast<char>('A' + i % 18), static_cast<char>('A' + i / 18 % 18),
                                               static_cast<char>('0' + i / 324 % 10), static_cast<char>('0' + i / 3240 % 10)};
    // These indexes are odd and a gridsquare goes to even ones, so no contact has both.
    if (i % 20 == 3) q.fields["VUCC_GRIDS"] = "JO90,JO91,JO80,JO81";
    char code[16];
    // 900 is a multiple of 3, so i % 900 takes 300 different values here and each reference
    // returns every 900 contacts.
    if (i % 3 == 1) {
        std::snprintf(code, sizeof code, "SP-%04zu", i % 900);
        q.references.push_back({"POTA", code, model::Side::remote});
    }
    if (i % 5 == 2) {
        std::snprintf(code, sizeof code, "SPFF-%04zu", i % 700);
        q.references.push_back({"SPFF", code, model::Side::remote});
    }
    return q;
}

inline rules::RulePack pack(std::string name, std::vector<rules::Field> unique_by, std::string id = "bench") {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = std::move(id);
    p.name = std::move(name);
    p.version = 1;
    p.scoring = rules::Scoring{1, std::move(unique_by), std::nullopt};
    p.requirements = rules::Requirements{100, {}, {}};
    return p;
}

// DXCC (confirmed by LoTW or card), WPX, VUCC, POTA hunter, and one counting
// every contact.
inline std::vector<std::pair<std::string, rules::RulePack>> packs() {
    rules::RulePack dxcc = pack("DXCC", {rules::Field::dxcc}, "dxcc");
    dxcc.filter.confirmed_only = true;
    dxcc.filter.credit = {rules::Channel::lotw, rules::Channel::card};
    rules::RulePack pota = pack("POTA", {rules::Field::remote_reference}, "pota");
    pota.reference_program = "POTA";
    pota.scoring->multiplier = rules::Field::band;
    // The order matters: bench/rules_evaluation.cpp takes the POTA pack by its index, 3.
    return {{"DXCC", dxcc},
            {"WPX", pack("WPX", {rules::Field::wpx_prefix}, "wpx")},
            {"VUCC", pack("VUCC", {rules::Field::band, rules::Field::gridsquare}, "vucc")},
            {"POTA hunter", pota},
            {"no unique_by", pack("All", {}, "all")}};
}

// The pack as its author's signed program file.
inline std::string program_file(rules::RulePack p, std::string_view author_secret) {
    // The format has to be read before the next line moves the pack away.
    const std::string_view tag = crypto::tag::rule_pack(p.format);
    return crypto::program_file_text(crypto::Signed<rules::RulePack>::create(std::move(p), author_secret, tag));
}

// `n` rich contacts (at least 35,000) in the store's profile, every seventh of
// them confirmed by the QRZ logbook.
inline void write_rich(store::Store& s, std::size_t n) {
    const model::Context context = s.context();
    const crypto::Signer authority = crypto::Signer::from_secret(s.identity().authority_secret->view());
    {
        sqlite::Transaction tx(s.connection());
        // The corrections put rich_contact(i + 1) into contact i for the first 20,000, so there
        // the id and the fields come from neighbouring indexes.
        bench_support::write_logbook(s.connection(), context, authority, secret, {}, n, rich_contact);
        projection::rebuild(s.connection(), context, store::quiet);
        tx.commit();
    }
    std::vector<std::pair<base::Uuid, model::Confirmation>> qrz;
    // scattered(i) is the id write_logbook gave contact i. With n = 100,000 this makes 14,285
    // confirmations, some of them, such as 20004, for contacts that write_logbook has deleted.
    for (std::size_t i = 5; i < n; i += 7) {
        model::Confirmation c;
        c.channel = "qrz_rcvd";
        c.fields = {{"APP_KELVORN_QRZ_QSL_RCVD", "Y"}};
        qrz.emplace_back(bench_support::scattered(i), std::move(c));
    }
    s.confirm_contacts(std::move(qrz));
}

inline std::vector<model::QsoView> load_views(std::size_t n) {
    // Declared before the store and so destroyed after it: the folder goes only once the store is
    // gone.
    bench_support::TempFolder folder;
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store s = store::Store::init_with_secure_store(folder.root / "profile", "bench", true, secure);
    write_rich(s, n);
    return s.views();
}

}  // namespace kelvorn::rules_bench

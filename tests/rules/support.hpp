#pragma once
// Rule packs built in code for the suites that keep, merge, check and evaluate
// them.
#include <cstddef>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "rules/rules.hpp"
#include "rules/signed_pack.hpp"

namespace kelvorn::rules::testing_support {

using SignedPack = crypto::Signed<RulePack>;

inline std::shared_ptr<crypto::Signer> new_signer() {
    return std::make_shared<crypto::Signer>(crypto::Signer::from_secret(crypto::random_key().view()));
}

// A valid scoring pack of `format` named `name`: one point a contact, nothing
// required to complete it. Any format other than the three is refused by the
// check with "unsupported rule format".
inline RulePack scoring_pack(std::string_view format, std::string_view name) {
    RulePack p;
    p.format = std::string(format);
    p.id = "awards";
    p.name = std::string(name);
    p.version = 1;
    p.scoring = Scoring{1, {}, std::nullopt};
    p.requirements = Requirements{};
    return p;
}

// That pack signed under `tag` (by default the tag of its format).
inline SignedPack signed_pack(const crypto::Signer& signer, std::string_view format, std::string_view name,
                              std::string_view tag = {}) {
    return SignedPack::create(scoring_pack(format, name), signer,
                              tag.empty() ? crypto::tag::rule_pack(format) : tag);
}

// A valid, correctly signed "vizeroz/3" pack whose canonical envelope is exactly
// `bytes` long (at least 1 KiB): a counted field's values, notes, export
// recipes and bands fill it, and the name takes up the last bytes. The
// signature's length never changes.
inline SignedPack pack_of_size(const crypto::Signer& signer, std::size_t bytes) {
    RulePack p = scoring_pack("vizeroz/3", "x");
    p.field = CountedField{"CONTEST_NR", "Number", {}, std::nullopt};
    p.presentation = Presentation{"", "map", "", {}};
    const std::size_t envelope =
        crypto::canonical(SignedPack::create(p, signer, crypto::tag::vizeroz_3)).size() - crypto::canonical(p).size();
    const auto size = [&] { return crypto::canonical(p).size() + envelope; };
    const auto numbered = [](char lead, std::size_t n, int width) {
        char text[80];
        std::snprintf(text, sizeof text, "%c%0*zu", lead, width - 1, n);
        return std::string(text);
    };
    // Each value adds its 32 bytes, two quotes and a comma.
    std::vector<std::string>& values = p.field->values.list;
    const std::size_t room = bytes > size() + 300 ? (bytes - size() - 300) / 35 : 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(room, 1024); ++i) values.push_back(numbered('V', i, 32));
    while (p.presentation->notes.size() < 16 && size() + 1003 + 300 < bytes)
        p.presentation->notes.push_back(std::string(1000, 'n'));
    while (p.exports.size() < 16 && size() + 2400 + 300 < bytes) {
        export_::ExportRule r{numbered('r', p.exports.size(), 8), "r", export_::OutputFormat::adif,
                              {export_::GroupBy::station_call}, {}};
        for (std::size_t i = 0; i < 32; ++i) r.required_fields.push_back(numbered('F', i, 64));
        p.exports.push_back(std::move(r));
    }
    for (std::vector<std::string>* list : {&p.filter.bands, &p.filter.modes})
        while (list->size() < 64 && size() + 35 + 200 < bytes) list->push_back(numbered('b', list->size(), 32));
    p.name += std::string(bytes - size(), 'x');
    return SignedPack::create(std::move(p), signer, crypto::tag::vizeroz_3);
}

// The by-station recipe of the built-in export templates.
inline export_::ExportRule by_station_recipe() {
    return export_::ExportRule{"by-station",
                               "Według znaku nadawanego",
                               export_::OutputFormat::adif,
                               {export_::GroupBy::station_call},
                               {"CALL", "STATION_CALLSIGN", "BAND", "MODE", "QSO_DATE", "TIME_ON"}};
}

// A valid pack that sets something of every record, with texts that need
// escapes and bytes beyond ASCII. Its digests and signature are pinned.
inline RulePack golden_pack() {
    RulePack p;
    p.format = "vizeroz/3";
    p.id = "sp-parks";
    p.name = "Polskie parki";
    p.version = 3;
    p.role = Role::hunter;
    p.reference_program = "SPFF";
    p.based_on.emplace();
    for (int i = 0; i < 32; ++i) *p.based_on += "ab";
    p.presentation = Presentation{"parki", "map", "Łączności z parkami / \"SPFF\"\n", {std::string("A\x01" "B\x7f")}};
    p.logging = Logging{"SP-PARKS", std::nullopt, {ExchangePart::serial, ExchangePart::locator}, ExchangePart::cq_zone};
    p.reference_format = ReferenceFormat{"SPFF-0001", "^SPFF-[0-9]{4}$"};
    p.filter.confirmed_only = true;
    p.filter.bands = {"20m", "40m"};
    p.filter.start_utc = "2024-01-01T00:00:00Z";
    p.filter.dxcc = {269};
    p.filter.credit = {Channel::lotw, Channel::card};
    p.scoring = Scoring{1, {Field::remote_reference}, Field::band};
    p.requirements = Requirements{10, {}, {}};
    p.exports = {by_station_recipe()};
    return p;
}

// The secret of the first test vector of RFC 8032.
inline constexpr std::string_view RFC8032_SECRET = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

inline SignedPack golden_envelope() {
    return SignedPack::create(golden_pack(), RFC8032_SECRET, crypto::tag::vizeroz_3);
}

}  // namespace kelvorn::rules::testing_support

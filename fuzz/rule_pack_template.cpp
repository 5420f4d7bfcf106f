// Any bytes up to 64 KiB as an author's YAML template: an Error or a pack. A
// pack comes back equal from its pretty text read as a template, from its
// compact text, and as a signed program file; and it holds no more texts and
// list elements than the document's events allow, so aliases cannot expand it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/documents.hpp"
#include "json/json.hpp"
#include "rules/rules.hpp"
#include "yaml/yaml.hpp"
#include "fault.hpp"

using namespace kelvorn;

using kelvorn::fuzz_support::fault;

namespace {

std::size_t texts_of(const rules::RulePack& p) {
    std::size_t n = 15 + p.filter.bands.size() + p.filter.modes.size() + p.filter.dxcc.size() + p.filter.credit.size();
    if (p.presentation) n += 4 + p.presentation->notes.size();
    if (p.logging) n += 4 + p.logging->sent.size();
    if (p.field) n += 6 + p.field->values.list.size();
    if (p.scoring) n += 3 + p.scoring->unique_by.size();
    if (p.requirements) n += 3 + p.requirements->required_calls.size() + p.requirements->activation_unique_by.size();
    for (const export_::ExportRule& r : p.exports) n += 5 + r.group_by.size() + r.required_fields.size();
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    rules::RulePack pack;
    std::size_t events = 0;
    try {
        pack = rules::RulePack::from_template(text);
        events = yaml::parse(text, 65536).events();
    } catch (const Error&) {
        return 0;
    }
    if (texts_of(pack) > (yaml::alias_factor + 1) * (events + 16)) fault("rule_pack_template", "more texts than the events allow", text);
    try {
        std::string pretty = json::pretty(pack);
        crypto::detail::escape_for_yaml(pretty);
        if (pretty.size() <= 65536 && !(rules::RulePack::from_template(pretty) == pack))
            fault("rule_pack_template", "the pretty text reads back different", text);
        if (!(rules::RulePack::from_text(json::compact(pack)) == pack)) fault("rule_pack_template", "the compact text reads back different", text);
        const auto envelope = crypto::Signed<rules::RulePack>{pack, std::string(64, 'a'), std::string(128, 'b')};
        const std::string file = crypto::program_file_text(envelope);
        if (file.size() <= crypto::PROGRAM_FILE_MAX && !(crypto::read_program_file<rules::RulePack>(file) == envelope))
            fault("rule_pack_template", "the program file reads back different", text);
    } catch (const Error& e) {
        fault("rule_pack_template", e.full_message().c_str(), text);
    }
    return 0;
}

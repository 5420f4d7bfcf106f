// Any bytes into the rule-pack reader: text and bytes agree, what reads comes
// back equal from every written form with stable canonical bytes, the content
// reader takes what the bytes reader takes, and where no object repeats a key
// the normalised command tree gives the same pack too.
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "record_reader.hpp"
#include "rules/rules.hpp"

using namespace kelvorn;

namespace {

bool repeats_a_key(const json::Value& v) {
    if (v.is_object()) {
        const auto& members = v.as_object();
        for (std::size_t i = 0; i < members.size(); ++i) {
            for (std::size_t j = i + 1; j < members.size(); ++j)
                if (members[i].key == members[j].key) return true;
            if (repeats_a_key(members[i].value)) return true;
        }
    } else if (v.is_array()) {
        for (const json::Value& e : v.as_array())
            if (repeats_a_key(e)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    fuzz_support::check_record<rules::RulePack>("rule_pack_reader", "RulePack", doc);
    try {
        const rules::RulePack pack = rules::RulePack::from_bytes(doc);
        const std::string canonical = crypto::canonical(pack);
        if (crypto::canonical(rules::RulePack::from_text(canonical)) != canonical)
            fuzz_support::fault("rule_pack_reader", "RulePack", "canonical bytes moved", doc);
        const json::Value tree = json::parse(doc);
        if (!repeats_a_key(tree)) {
            const rules::RulePack command = rules::RulePack::from_content(json::normalized(tree));
            if (!(command == pack)) fuzz_support::fault("rule_pack_reader", "RulePack", "the command tree differs", doc);
        }
    } catch (const Error&) {
    }
    try {
        (void)crypto::Signed<rules::RulePack>::from_bytes(doc);
    } catch (const Error&) {
    }
    return 0;
}

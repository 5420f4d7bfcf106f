#pragma once
// Rule packs as the collection's records carry them. Until the rule-pack module
// joins, a pack is held as the JSON object it arrived as: storing, listing and
// forwarding it keep its text and digest, but nothing here judges it. Its strict
// reader and its validation come with that module and replace this record's
// reader; the check of a signed pack (signed_pack.hpp) waits for that validation.
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/kept.hpp"

namespace kelvorn::rules {

struct RulePack {
    json::Value document;  // an object, members in the order received

    static RulePack read(json::Input& in) { return RulePack{json::read_kept_object(in, "struct RulePack")}; }
    void write(json::Writer& w) const { w.value(document); }

    // The pack's `format`, which chooses its domain tag; empty when it has none.
    std::string_view format() const {
        const std::string* f = json::kept_text(document, "format");
        return f ? std::string_view(*f) : std::string_view();
    }

    static RulePack from_text(std::string_view text) { return json::read_text<RulePack>(text); }
    static RulePack from_bytes(std::string_view bytes) { return json::read_bytes<RulePack>(bytes); }
    static RulePack from_content(const json::Value& content) { return json::read_content<RulePack>(content); }

    friend bool operator==(const RulePack&, const RulePack&) = default;
};

}  // namespace kelvorn::rules

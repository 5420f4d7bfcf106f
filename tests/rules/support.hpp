#pragma once
// Signed rule packs for the suites that keep, merge or check them, and a body
// check that stands in for the rule-pack reader's while a test runs.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "rules/rules.hpp"
#include "rules/signed_pack.hpp"

namespace kelvorn::rules::testing_support {

using SignedPack = crypto::Signed<RulePack>;

// A body check for the length of one test: it refuses a pack that says
// "invalid" with "unsupported rule format" and passes every other one. The check
// is process-wide, so it is taken back when the guard goes.
class BodyCheckGuard {
public:
    BodyCheckGuard() {
        set_body_check([](const RulePack& pack) {
            if (pack.format() == "invalid") throw Error("unsupported rule format");
        });
    }
    ~BodyCheckGuard() { set_body_check(nullptr); }
    BodyCheckGuard(const BodyCheckGuard&) = delete;
    BodyCheckGuard& operator=(const BodyCheckGuard&) = delete;
};

inline std::shared_ptr<crypto::Signer> new_signer() {
    return std::make_shared<crypto::Signer>(crypto::Signer::from_secret(crypto::random_key().view()));
}

// A pack of `format` named `name`, signed under `tag` (by default the tag of
// its format).
inline SignedPack signed_pack(const crypto::Signer& signer, std::string_view format, std::string_view name,
                              std::string_view tag = {}) {
    RulePack body = RulePack::from_text(R"({"format":")" + std::string(format) + R"(","name":")" +
                                        std::string(name) + R"(","rules":[{"points":1}]})");
    return SignedPack::create(std::move(body), signer, tag.empty() ? crypto::tag::rule_pack(format) : tag);
}

// A correctly signed pack whose canonical envelope is exactly `bytes` long:
// only the name's length changes, and the signature's length never does.
inline SignedPack pack_of_size(const crypto::Signer& signer, std::size_t bytes) {
    const std::size_t base = crypto::canonical(signed_pack(signer, "vizeroz/3", "")).size();
    return signed_pack(signer, "vizeroz/3", std::string(bytes - base, 'x'));
}

}  // namespace kelvorn::rules::testing_support

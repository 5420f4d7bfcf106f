#include "rules/signed_pack.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace kelvorn::rules {

namespace {

std::mutex check_mutex;
BodyCheck body_check;

// A copy, so that the check runs outside the lock and a pack is judged by one
// check from start to end even when another is handed in meanwhile.
BodyCheck current_check() {
    std::lock_guard lock(check_mutex);
    return body_check;
}

}  // namespace

void set_body_check(BodyCheck check) {
    std::lock_guard lock(check_mutex);
    body_check = std::move(check);
}

bool has_body_check() {
    std::lock_guard lock(check_mutex);
    return static_cast<bool>(body_check);
}

void validate_signed(const crypto::Signed<RulePack>& pack) {
    if (crypto::canonical(pack).size() > SIGNED_PACK_MAX) throw Error("pack too large");

    const BodyCheck check = current_check();
    if (!check) throw Error(std::string(NO_BODY_CHECK));
    check(pack.body);

    // The envelope names its signer; the check proves that key made this
    // signature, and whether to trust the key is left to the caller.
    pack.verify(pack.signer, crypto::tag::rule_pack(pack.body.format()));
}

}  // namespace kelvorn::rules

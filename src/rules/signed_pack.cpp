#include "rules/signed_pack.hpp"

#include "base/error.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::rules {

void validate_signed(const crypto::Signed<RulePack>& pack) {
    if (crypto::canonical(pack).size() > SIGNED_PACK_MAX) throw Error(i18n::text("pakiet jest za duży", "pack too large"));
    pack.body.validate();
    // The envelope names its signer; the check proves that key made this
    // signature, and whether to trust the key is left to the caller.
    pack.verify(pack.signer, crypto::tag::rule_pack(pack.body.format));
}

}  // namespace kelvorn::rules

// The collection's rule packs, each kept once under the digest of its envelope.
#include "rules/signed_pack.hpp"
#include "store/store.hpp"

namespace kelvorn::store {

void Store::keep_pack(const crypto::Signed<rules::RulePack>& pack) {
    rules::validate_signed(pack);
    // The look-up of a row already kept and the capped insert are two
    // statements: one write lock over both, or another writer could slip the
    // same pack in between and turn "already kept" into a database error.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    insert_json(conn_, Table::packs, crypto::digest(pack), pack);
    tx.commit();
}

}  // namespace kelvorn::store

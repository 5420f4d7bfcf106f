#pragma once
// Which "qso.confirmed" events go with a change of a contact. The contact's own
// event never carries confirmation fields: they are taken out here, and only the
// channels whose fields differ from what the contact holds now are written.
#include <vector>

#include "base/uuid.hpp"
#include "model/confirmation.hpp"
#include "model/model.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::store {

enum class PlanKind {
    create,   // a contact without a stored view
    correct,  // a correction of an existing contact
    restore,  // a contact brought back from the trash
};

struct Plan {
    bool write_contact = true;
    // Bound, in the order they are to be written.
    std::vector<model::Confirmation> confirmations;
};

// `contact` loses its confirmation fields. `old`: the contact's current content
// on a correction, when it has one. Reads the held confirmations of `qso` except
// on creation; writes nothing.
Plan plan_confirmations(sqlite::Connection& conn, const base::Uuid& qso, model::Qso& contact, PlanKind kind,
                        const model::Qso* old);

}  // namespace kelvorn::store

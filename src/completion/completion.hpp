#pragma once
// Country fields of contacts filled from their call signs wherever the user or
// an import left them blank: the DXCC entity, continent, CQ and ITU zones and
// the entity's name, from the built-in country table. Completion never
// overwrites a value a contact already has, and a contact whose stored entity
// disagrees with its call keeps its zones: the operator may know better than
// the table.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "store/stage.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::cty {

// Fills the blank country fields of one contact; true when anything was added.
// It sets at most COMPLETED_FIELDS extra fields, each to a value of the table's
// own that validate accepts.
bool complete(model::Qso& qso);
inline constexpr std::size_t COMPLETED_FIELDS = 5;
// Sets COUNTRY from the contact's DXCC code when COUNTRY is blank and the code
// has a name; true when it did.
bool name_country(model::Qso& qso);

// What a completion run over the log found.
struct Survey {
    std::string version;
    std::size_t without_entity = 0;  // live contacts whose DXCC is blank
    std::size_t completed = 0;       // contacts completion changed
    std::size_t entities = 0;        // changed contacts that gained an entity
    std::size_t unplaced = 0;        // contacts without DXCC that could not be changed
    std::size_t refused = 0;         // contacts completion would take over a contact's limits
    std::map<std::string, std::size_t> fields;  // field name to the contacts that got it added or changed

    void write(json::Writer& w) const;

    friend bool operator==(const Survey&, const Survey&) = default;
};

// One contact to correct: the heads it was read at and its completed form.
struct Correction {
    base::Uuid id;
    std::vector<std::string> heads;
    model::Qso qso;

    friend bool operator==(const Correction&, const Correction&) = default;
};

// A contact left as it is because its completed form breaks a limit of
// validate (a stored contact of 124 extra fields has no room for five more).
struct Refused {
    base::Uuid id;
    std::string call;
    std::string reason;  // validate's

    friend bool operator==(const Refused&, const Refused&) = default;
};

struct Changes {
    Survey survey;
    std::vector<Correction> corrections;
    std::vector<Refused> refused;
};

// Completes a copy of every live contact among `views`, in their order. Views
// that are deleted, in conflict or whose current change is no put or restore
// are passed over.
Changes changes(const std::vector<model::QsoView>& views);

// The same over every contact view of the store; only reads.
Changes changes(store::Store& store);
Survey survey(store::Store& store);
// Writes every completion as corrections in the store's steps, each after the
// heads it was computed from; the number of contacts written. A step that
// fails leaves those before it written (store::PartWritten), and a fill again
// finds the rest. A log with nothing to complete is not touched. The contacts
// whose completion was refused go to `refused` when given; the others are
// corrected all the same.
std::size_t fill(store::Store& store, const store::Progress& progress, std::vector<Refused>* refused = nullptr,
                 const store::BatchSteps& steps = {});

}  // namespace kelvorn::cty

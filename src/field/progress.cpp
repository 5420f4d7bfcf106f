#include "field/progress.hpp"

#include "base/error.hpp"

namespace kelvorn::field {

std::vector<Progress> progress_of(store::Store&, const std::vector<model::Reference>&, std::string_view,
                                  const std::vector<model::Qso>&) {
    // The programs of a logbook (their activation rules and targets) come with
    // the programs module; until then no progress can be told.
    throw Error("not built yet: program activation progress");
}

}  // namespace kelvorn::field

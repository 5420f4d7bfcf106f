#pragma once
// The one place field mode asks the programs of a logbook: today's activation
// progress of the own references over today's contacts.
#include <string_view>
#include <vector>

#include "field/field.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::field {

// One Progress per own (local) reference of `references`, in their order,
// counted over `contacts` made on `day` ("%Y-%m-%d").
std::vector<Progress> progress_of(store::Store& store, const std::vector<model::Reference>& references,
                                  std::string_view day, const std::vector<model::Qso>& contacts);

}  // namespace kelvorn::field

// What the Cabrillo suites share.
#pragma once

#include <vector>

#include "model/model.hpp"

namespace kelvorn::cabrillo::testing_support {

// The writer takes the contacts by pointer, as the log hands them over.
inline std::vector<const model::Qso*> pointers(const std::vector<model::Qso>& qsos) {
    std::vector<const model::Qso*> out;
    for (const model::Qso& q : qsos) out.push_back(&q);
    return out;
}

}  // namespace kelvorn::cabrillo::testing_support

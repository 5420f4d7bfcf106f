#pragma once
#include <optional>
#include <ostream>

#include "cty/cty.hpp"

namespace kelvorn::cty {

// Readable failures: a location as its fields rather than as raw bytes.
inline void PrintTo(const Location& l, std::ostream* os) {
    *os << "{dxcc " << l.dxcc << ", " << l.continent << ", cq " << int(l.cq_zone) << ", itu " << int(l.itu_zone)
        << ", lat " << l.latitude << ", lon " << l.longitude << "}";
}

}  // namespace kelvorn::cty

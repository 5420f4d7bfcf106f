#pragma once
// The record lists of the last QRZ comparison a facade made, which the import
// takes from: the records the log lacks and the close ones with their kind.
// They live as long as the facade; a reopened logbook holds none.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace kelvorn::desktop {

struct QrzHeld {
    // A record with its place in the comparison's list, so that records put
    // back after a failed import keep their order.
    struct Record {
        std::size_t order = 0;
        model::Qso qso;
        std::string kind;  // empty for an absent record
    };
    struct Lists {
        std::vector<Record> absent;
        std::vector<Record> close;
        std::uint64_t generation = 0;  // one per successful comparison
    };
    std::mutex mutex;
    std::optional<Lists> lists;
    std::uint64_t generations = 0;
};

}  // namespace kelvorn::desktop

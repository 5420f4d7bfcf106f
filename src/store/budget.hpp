#pragma once
// The byte sink behind the size-capped writers: it keeps none of the bytes, only
// counts them against an allowance, so that the size of pending records can be
// bounded without building their text.
#include <cstddef>
#include <string_view>

#include "json/writer.hpp"

namespace kelvorn::store {

class Budget final : public json::ByteSink {
public:
    // The event log's allowance for events that wait for their predecessors.
    static constexpr std::size_t PENDING_BYTES = 16 * 1024 * 1024;

    explicit Budget(std::size_t allowance = PENDING_BYTES) noexcept : remaining_(allowance) {}

    // Takes the write whole or refuses it whole: a write of n bytes passes while n
    // does not exceed what remains, so exactly the allowance still passes.
    void write(std::string_view bytes) override;

    std::size_t remaining() const noexcept { return remaining_; }

private:
    std::size_t remaining_;
};

}  // namespace kelvorn::store

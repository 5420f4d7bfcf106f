#include "base/mapped.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelvorn::base {
namespace {

using Mapped = std::vector<std::uint64_t, MappedAllocator<std::uint64_t>>;
constexpr std::size_t AT_MAPPED = MappedAllocator<std::uint64_t>::MAPPED_FROM / sizeof(std::uint64_t);

// Every element as it was put, whichever side of the mapped size the array
// has moved to: growing into mapped storage, shrinking back to the heap, copied.
TEST(MappedAllocator, ArraysKeepTheirElementsAcrossBothKindsOfStorage) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, AT_MAPPED - 1, AT_MAPPED, 3 * AT_MAPPED + 7}) {
        SCOPED_TRACE(n);
        Mapped a;
        for (std::size_t i = 0; i < n; ++i) a.push_back(i * 2654435761u);
        Mapped b = a;
        a.resize(n / 3);
        a.shrink_to_fit();
        ASSERT_EQ(b.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], i * 2654435761u) << i;
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], i * 2654435761u) << i;
        b.assign(AT_MAPPED + 1, 5);
        EXPECT_EQ(b.back(), 5u);
    }
}

TEST(MappedAllocator, AnImpossibleSizeFailsAsAnAllocation) {
    MappedAllocator<std::uint64_t> alloc;
    EXPECT_THROW((void)alloc.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

}  // namespace
}  // namespace kelvorn::base

// BLAKE2s and its HMAC against values computed independently (Python's
// hashlib and hmac); the Noise vectors of the peer channel check them again.
#include <gtest/gtest.h>

#include <numeric>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "crypto/blake2s.hpp"

namespace kelvorn::crypto {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

TEST(Blake2s, KnownDigestsAndPartsEndToEnd) {
    EXPECT_EQ(base::hex::encode(blake2s({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
    EXPECT_EQ(base::hex::encode(blake2s(bytes("abc"))),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    Blake2s parts;
    parts.update(bytes("a"));
    parts.update({});
    parts.update(bytes("bc"));
    EXPECT_EQ(parts.finish(), blake2s(bytes("abc")));
}

TEST(Blake2s, HmacWithShortEmptyAndOverlongKeys) {
    struct Case {
        std::size_t key;
        std::string_view data;
        std::string_view mac;
    };
    const Case cases[] = {
        {32, "kelvorn", "91b45df567e2c84b5c6bdb0e67230512b18f3d016b18ce39f6d1672d5bac4f15"},
        // Longer than the 64-byte block: the key is hashed first.
        {100, "kelvorn", "26db8d13243ea08aaf3baee8d3b901094fb998ab663a915ebfc21ac4b9abfd7a"},
        {0, "", "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
    };
    for (const Case& c : cases) {
        const auto key = counting(c.key);
        EXPECT_EQ(base::hex::encode(hmac_blake2s(key, bytes(c.data))), c.mac) << c.key;
    }
    const auto key = counting(32);
    EXPECT_EQ(hmac_blake2s(key, bytes("kel"), bytes("vorn")), hmac_blake2s(key, bytes("kelvorn")));
}

}  // namespace
}  // namespace kelvorn::crypto

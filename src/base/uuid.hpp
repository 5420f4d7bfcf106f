#pragma once
// 128-bit identifiers of records, logbooks and devices. Only the text forms the
// rest of the system may meet are accepted; the written form is always the
// hyphenated lowercase one, so that texts compare the way the bytes do.
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvorn::base {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() noexcept = default;  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    static constexpr Uuid nil() noexcept { return Uuid(); }

    // Accepts, with hex digits in either case:
    //   67e55044-10b1-426f-9247-bb680e5fe0c8            (36, hyphenated)
    //   67e5504410b1426f9247bb680e5fe0c8                (32, simple)
    //   {67e55044-10b1-426f-9247-bb680e5fe0c8}          (38, braced)
    //   urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8   (45, URN)
    // Anything else throws kelvorn::Error "UUID parsing failed: <reason>".
    static Uuid parse(std::string_view text);

    // A random (version 4) UUID from the kernel's random source.
    static Uuid v4();

    const Bytes& bytes() const noexcept { return bytes_; }
    constexpr bool is_nil() const noexcept {
        for (auto b : bytes_)
            if (b != 0) return false;
        return true;
    }

    // Hyphenated lowercase, 36 characters.
    std::string to_string() const;
    // The same characters, for hot loops that cannot afford an allocation each.
    std::array<char, 36> text() const noexcept;

    // Byte order, which is also the order of the texts to_string() writes. Whole
    // logs are sorted by id: two word comparisons, not a byte-by-byte call.
    friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) noexcept {
        const std::uint64_t a_high = a.half(0), b_high = b.half(0);
        if (a_high != b_high) return a_high <=> b_high;
        return a.half(8) <=> b.half(8);
    }
    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;

private:
    // Eight bytes from `from` on, the first one highest.
    constexpr std::uint64_t half(std::size_t from) const noexcept {
        if (std::is_constant_evaluated()) {
            std::uint64_t v = 0;
            for (std::size_t i = from; i < from + 8; ++i) v = (v << 8) | bytes_[i];
            return v;
        }
        std::uint64_t v;
        std::memcpy(&v, bytes_.data() + from, sizeof v);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        return v;
    }

    Bytes bytes_{};
};

}  // namespace kelvorn::base

template <>
struct std::hash<kelvorn::base::Uuid> {
    std::size_t operator()(const kelvorn::base::Uuid& u) const noexcept {
        // Not every UUID is random (hand-made ones in tests, time-ordered ones
        // from elsewhere), so mix both halves rather than take a slice.
        const auto& b = u.bytes();
        std::uint64_t hi = 0, lo = 0;
        for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
        for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
        std::uint64_t x = hi ^ (lo + 0x9E3779B97F4A7C15ULL + (hi << 6) + (hi >> 2));
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBULL;
        x ^= x >> 31;
        return static_cast<std::size_t>(x);
    }
};

#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace {

using kelvorn::base::SecretBuffer;

std::string contents(const SecretBuffer& s) { return std::string(s.view()); }

template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };

// Copies would be places nobody wipes; printing would put the bytes in a log.
static_assert(!std::is_copy_constructible_v<SecretBuffer>);
static_assert(!std::is_copy_assignable_v<SecretBuffer>);
static_assert(std::is_nothrow_move_constructible_v<SecretBuffer>);
static_assert(std::is_nothrow_move_assignable_v<SecretBuffer>);
static_assert(!Streamable<SecretBuffer>);
static_assert(!fmt::is_formattable<SecretBuffer>::value);
// Nothing turns a size, a string or a span into a secret by accident.
static_assert(!std::is_convertible_v<std::size_t, SecretBuffer>);
static_assert(!std::is_convertible_v<std::string, SecretBuffer>);

TEST(SecretBuffer, HoldsWhatItIsGiven) {
    const std::vector<std::uint8_t> raw = {0x00, 0xFF, 0x10, 0x00};
    const SecretBuffer from_bytes(raw);
    EXPECT_EQ(std::vector<std::uint8_t>(from_bytes.bytes().begin(), from_bytes.bytes().end()), raw);

    const SecretBuffer from_text(std::string_view("pass\0phrase", 11));
    EXPECT_EQ(from_text.size(), 11u);
    EXPECT_EQ(contents(from_text), std::string("pass\0phrase", 11));

    SecretBuffer zeroed(32);
    ASSERT_EQ(zeroed.size(), 32u);
    for (std::uint8_t b : zeroed.bytes()) EXPECT_EQ(b, 0);
    zeroed.data()[31] = 7;  // filled in place, as a key derivation does
    EXPECT_EQ(zeroed.bytes()[31], 7);

    EXPECT_TRUE(SecretBuffer().empty());
    EXPECT_TRUE(SecretBuffer(std::size_t{0}).empty());
}

TEST(SecretBuffer, MoveHandsOverAndEmptiesTheSource) {
    SecretBuffer a(std::string_view("first key"));
    const std::uint8_t* storage = a.data();

    SecretBuffer b(std::move(a));
    EXPECT_EQ(contents(b), "first key");
    EXPECT_EQ(b.data(), storage);  // handed over, so no second copy exists
    EXPECT_TRUE(a.empty());        // NOLINT(bugprone-use-after-move): the state is the point
    EXPECT_EQ(a.data(), nullptr);

    SecretBuffer c(std::string_view("second key"));
    c = std::move(b);
    EXPECT_EQ(contents(c), "first key");
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)

    SecretBuffer& same = c;
    c = std::move(same);  // self-move keeps the contents
    EXPECT_EQ(contents(c), "first key");
}

TEST(SecretBuffer, AssignReplacesAndClearEmpties) {
    SecretBuffer s(std::string_view("old"));
    s.assign(std::string_view("a longer new secret"));
    EXPECT_EQ(contents(s), "a longer new secret");

    // From a part of its own contents: the copy is taken before the old bytes go.
    s.assign(s.bytes().subspan(2, 6));
    EXPECT_EQ(contents(s), "longer");

    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), nullptr);
}

TEST(SecretBuffer, TestOutputShowsOnlyTheSize) {
    const SecretBuffer s(std::string_view("hunter2"));
    const std::string printed = testing::PrintToString(s);
    EXPECT_EQ(printed.find("hunter2"), std::string::npos);
    EXPECT_NE(printed.find("7 bytes"), std::string::npos);
}

}  // namespace

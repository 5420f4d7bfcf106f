/*
 * Pins down how a 16-byte identifier is read from text, written back, ordered, hashed and
 * generated. Accepted spellings have to come back as one lower-case hyphenated text, and refused
 * ones have to give an exact message. The later tests lean on parsing and printing to build values
 * and judge them, so a fault there shows up in several tests at once.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

namespace {

using kelvorn::Error;
using kelvorn::base::Uuid;

constexpr const char* CANONICAL = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidParse, AcceptsTheFourFormsInEitherCase) {
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410b1426F9247BB680e5fe0c8",
        "{67e55044-10b1-426F-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-BB680E5FE0C8",
    };
    for (const char* text : forms) {
        SCOPED_TRACE(text);
        const Uuid u = Uuid::parse(text);
        EXPECT_EQ(u.to_string(), CANONICAL);
    }
    // Bytes are in text order: the first pair of digits, 67, is byte 0, with no swapping inside
    // the leading groups.
    const Uuid::Bytes expected = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                  0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
    EXPECT_EQ(Uuid::parse(CANONICAL).bytes(), expected);
}

struct Rejected {
    std::string text;
    std::string reason;  // after "UUID parsing failed: "
};

TEST(UuidParse, RejectsWithAReason) {
    const std::string bad_char =
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
    // Characters are judged before shape: the text with a leading space is 33 bytes long, yet the
    // space is reported, not the length. Counting from 1, the g after urn:uuid: is at 9 + 36 = 45.
    // With several groups of wrong length the first is named, as with 92470, where the last group
    // is short too.
    const Rejected cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
        // Positions count bytes of the whole text from 1, the wrapper included.
        {"67z55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`z` at 3"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cg", bad_char + "`g` at 45"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`U` at 1"},
        {" 67e5504410b1426f9247bb680e5fe0c8", bad_char + "` ` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8}", bad_char + "`}` at 37"},
        {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", bad_char + "`{` at 10"},
        // What is not printable or not UTF-8 is shown escaped; a whole character is shown as is.
        {"67e55044\n10b1-426f-9247-bb680e5fe0c8", bad_char + "`\\x0A` at 9"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8\xFF", bad_char + "`\\xFF` at 37"},
        {"67e55044-10b1-426f-9247-bb680e5f\xC3\xA9" "0c8", bad_char + "`\xC3\xA9` at 33"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid format: the opening `{` has no closing `}`"},
        // Hyphenated, wrong shape.
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
        {"67e55044-10b1-426f-92470-bb680e5fe0c", "invalid group length in group 4: expected 4, found 5"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 5: expected 12, found 11"},
        {"67e55044--10b1426f-9247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 0"},
        // A wrapper holds only the hyphenated form.
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
        {"{}", "invalid group count: expected 5, found 1"},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Uuid::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "UUID parsing failed: " + c.reason);
        }
    }
}

TEST(Uuid, NilIsAllZeroAndDefault) {
    EXPECT_TRUE(Uuid::nil().is_nil());
    EXPECT_EQ(Uuid(), Uuid::nil());
    EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(Uuid::parse("00000000000000000000000000000000").is_nil());
    EXPECT_FALSE(Uuid::parse("00000000-0000-0000-0000-000000000001").is_nil());
}

TEST(Uuid, OrderOfValuesIsOrderOfTexts) {
    std::vector<std::string> texts = {
        "ffffffff-ffff-ffff-ffff-ffffffffffff", "00000000-0000-0000-0000-000000000001",
        "80000000-0000-0000-0000-000000000000", "0fffffff-ffff-ffff-ffff-ffffffffffff",
        "00000000-0000-0000-0000-000000000000", "00000000-0000-0001-0000-000000000000",
    };
    std::vector<Uuid> values;
    for (const auto& t : texts) values.push_back(Uuid::parse(t));
    // Plain string order can serve as the reference because the hyphens stand at fixed places and
    // the digits 0-9 sort below a-f. Upper-case letters among these texts would break that.
    std::sort(texts.begin(), texts.end());
    std::sort(values.begin(), values.end());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(values[i].to_string(), texts[i]);
    EXPECT_LT(Uuid::parse(texts[0]), Uuid::parse(texts[1]));
    EXPECT_NE(Uuid::parse(texts[0]), Uuid::parse(texts[1]));
}

TEST(Uuid, HashKeysTheWholeValue) {
    // Values differing in one byte only, anywhere, must be told apart as keys.
    std::unordered_set<Uuid> set;
    // Distinct hashes are more than a hash set needs, but they show that the bytes all count: a
    // hash that ignored two of them would give both values the same number and leave 15 here.
    std::set<std::size_t> hashes;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        Uuid::Bytes b{};
        b[byte] = 1;
        set.insert(Uuid(b));
        hashes.insert(std::hash<Uuid>{}(Uuid(b)));
    }
    EXPECT_EQ(set.size(), 16u);
    EXPECT_EQ(hashes.size(), 16u);
    // Equal values must hash equally however they were spelled.
    EXPECT_EQ(std::hash<Uuid>{}(Uuid::parse(CANONICAL)),
              std::hash<Uuid>{}(Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}")));
}

TEST(UuidV4, SetsVersionAndVariantAndDiffers) {
    std::set<Uuid> seen;
    for (int i = 0; i < 256; ++i) {
        const Uuid u = Uuid::v4();
        // The high four bits of byte 6 hold the version, so the byte runs from 0x40 to 0x4F. The
        // top two bits of byte 8 are the variant, binary 10, which gives 0x80 to 0xBF.
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        EXPECT_EQ(u.bytes()[8] >> 6, 2);
        const std::string text = u.to_string();
        // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, so it is the high digit of
        // byte 6.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), u);
        seen.insert(u);
    }
    // A repeat would collapse in the set; with 122 random bits a chance one is too rare to matter.
    EXPECT_EQ(seen.size(), 256u);
}

}  // namespace

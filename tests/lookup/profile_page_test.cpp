/*
 * Checks that a known directory label and a call, trimmed and upper-cased, give that directory's
 * page address, and that an unknown label or unacceptable call gives none.
 */
#include "lookup/lookup.hpp"

#include <gtest/gtest.h>

namespace kelvorn::lookup {
namespace {

TEST(ProfilePage, CallsArePreparedAndLabelsComparedExactly) {
    const std::string qrz(qrz_web_site()), hamqth(hamqth_web_site());
    struct Case {
        std::string_view label, call;
        std::optional<std::string> page;
    };
    // Calls of 20 and 21 characters sit on either side of the length limit. The slash is kept as
    // it is in the address.
    const Case cases[] = {
        {QRZ_LABEL, "sp9abc/p ", qrz + "/db/SP9ABC/P"},
        {HAMQTH_LABEL, "  ok1xyz\n", hamqth + "/OK1XYZ"},
        {QRZ_LABEL, "a2345678901234567890", qrz + "/db/A2345678901234567890"},
        {QRZ_LABEL, "a23456789012345678901", std::nullopt},  // 21 characters
        {QRZ_LABEL, "sp9-abc", std::nullopt},
        {QRZ_LABEL, "   ", std::nullopt},
        {QRZ_LABEL, "sp9ąbc", std::nullopt},
        {"QRZ.COM", "sp9abc", std::nullopt},
        {"qrz.com + hamqth.com", "sp9abc", std::nullopt},
        {"", "sp9abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(profile_page(c.label, c.call), c.page) << c.label << " " << c.call;
}

}  // namespace
}  // namespace kelvorn::lookup

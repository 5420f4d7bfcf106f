#include <gtest/gtest.h>

#include "base/error.hpp"
#include "i18n/i18n.hpp"

using namespace kelvorn;

namespace {

struct LanguageGuard {
    ~LanguageGuard() { i18n::set_english(false); }
};

Error log_name_missing() { return Error(i18n::text("podaj nazwę dziennika", "enter a log name")); }

}  // namespace

TEST(I18n, PolishUntilTheFrontEndChoosesEnglish) {
    LanguageGuard guard;
    EXPECT_FALSE(i18n::english());
    EXPECT_EQ(log_name_missing().message(), "podaj nazwę dziennika");
    i18n::set_english(true);
    EXPECT_EQ(log_name_missing().message(), "enter a log name");
    i18n::set_english(false);
    EXPECT_EQ(log_name_missing().message(), "podaj nazwę dziennika");
}

TEST(I18n, MessageKeepsTheLanguageItWasBuiltIn) {
    LanguageGuard guard;
    Error before = log_name_missing();
    i18n::set_english(true);
    Error after = log_name_missing();
    EXPECT_EQ(before.message(), "podaj nazwę dziennika");
    EXPECT_EQ(after.message(), "enter a log name");
}

TEST(I18n, TemplatesAreFilledInTheChosenLanguage) {
    LanguageGuard guard;
    EXPECT_EQ(i18n::format("za dużo: {}", "too many: {}", 5), "za dużo: 5");
    i18n::set_english(true);
    EXPECT_EQ(i18n::format("za dużo: {}", "too many: {}", 5), "too many: 5");
}

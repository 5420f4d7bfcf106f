/*
 * Checks that a message given as a Polish and English pair comes out in the language selected at
 * the moment it is built. The selection is shared state: `set_english` changes it, and `text`,
 * `format` and `system_text` follow it from the next call on. The tests therefore hold a guard
 * that puts Polish back when they end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "i18n/i18n.hpp"

using namespace kelvorn;

namespace {

// The destructor runs even when a failed assertion or an exception ends the test early, so a
// following test still starts in Polish.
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
    // `before` is built while Polish is selected, and switching afterwards must not change the
    // text it already holds.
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

// A Polish message is not followed by the system's English text of its cause;
// in English the text is the C library's own.
TEST(I18n, SystemTextsSpeakTheCurrentLanguage) {
    LanguageGuard guard;
    EXPECT_EQ(i18n::system_text(EADDRINUSE), "adres jest już w użyciu");
    EXPECT_EQ(i18n::system_text(ECONNREFUSED), "połączenie odrzucone");
    // A code without a row keeps the system's text.
    EXPECT_EQ(i18n::system_text(EXDEV), std::strerror(EXDEV));
    i18n::set_english(true);
    for (const int code : {EADDRINUSE, EACCES, ENOSPC, ECONNREFUSED, ETIMEDOUT})
        EXPECT_EQ(i18n::system_text(code), std::strerror(code)) << code;
}

#pragma once
// A test that quotes the English texts of the messages it checks says so: the
// program's language is Polish until the page chooses otherwise.
#include "i18n/i18n.hpp"

namespace kelvorn::test {

// English for the rest of the scope, Polish again afterwards.
struct InEnglish {
    InEnglish() { i18n::set_english(true); }
    ~InEnglish() { i18n::set_english(false); }
    InEnglish(const InEnglish&) = delete;
    InEnglish& operator=(const InEnglish&) = delete;
};

}  // namespace kelvorn::test

// Any bytes as eQSL's answer to an upload, with the password put where a
// prefix byte says: the answer is read or refused with an Error, and neither a
// quoted line nor a message ever holds the password, as sent or form-encoded;
// every quoted line is cut to the quote limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "eqsl/eqsl.hpp"

using namespace kelvorn;

namespace {

constexpr std::string_view PASSWORD = "pa ss&w0rd";

bool leaks(std::string_view text) {
    return text.find(PASSWORD) != std::string_view::npos || text.find("pa%20ss%26w0rd") != std::string_view::npos;
}

void check_quote(std::string_view text) {
    if (leaks(text)) std::abort();
    // The limit, and the cut's mark of three bytes.
    if (text.size() > eqsl::QUOTE_LIMIT + 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string answer(reinterpret_cast<const char*>(data), size);
    if (!answer.empty() && (static_cast<unsigned char>(answer[0]) & 1)) {
        const std::size_t at = static_cast<unsigned char>(answer[0]) % (answer.size() + 1);
        answer.insert(at, static_cast<unsigned char>(answer[0]) & 2 ? std::string("pa%20ss%26w0rd") : std::string(PASSWORD));
    }
    try {
        const eqsl::Reading r = eqsl::read(answer, PASSWORD);
        for (const std::string& p : r.problems) check_quote(p);
        check_quote(r.result_line);
        check_quote(r.first_other);
    } catch (const Error& e) {
        if (leaks(e.full_message())) std::abort();
    }
    return 0;
}

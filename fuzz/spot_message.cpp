// Any bytes as the answer of the POTA spot service, under any status: the
// message and the verdict never fail, a message is text of at most 200
// characters that starts with no blank, and only 2xx is accepted.
#include <cstdlib>
#include <string>
#include <string_view>

#include "spotting/spotting.hpp"
#include "unicode/unicode.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 2) return 0;
    const std::uint16_t status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string said = spotting::message(body);
    if (unicode::count_characters(said) > spotting::MESSAGE_MAX_CHARACTERS) std::abort();
    // Trimmed before it is cut: it may end in a blank, never start with one.
    if (!said.empty() && unicode::trim(said).data() != said.data()) std::abort();
    const spotting::Outcome o = spotting::judge(spotting::Sent::answered(status, body));
    const bool accepted = o.status == spotting::Outcome::Status::accepted;
    if (accepted != (status >= 200 && status <= 299)) std::abort();
    if (!accepted && o.message.empty()) std::abort();
    return 0;
}

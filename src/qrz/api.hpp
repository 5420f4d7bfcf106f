#pragma once
// The QRZ logbook API: one form POST per call to "https://HOST/api", answered
// by NAME=value pairs joined by "&". Everything above the transport takes
// `qrz::Http`, so the checks run against an in-memory service in tests.
//
// The API key travels only in the POST body; it is held in wiped buffers
// (the form's value, the encoded body) and masked in every service text a
// message echoes (`redact`). No message carries a transport's cause.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace kelvorn::qrz {

// One pair of the form; the value is wiped when the form goes (it may be the key).
struct FormPair {
    std::string name;
    base::SecretBuffer value;
};
using Form = std::vector<FormPair>;

// The answer's fields, names upper-cased, each at most once.
using Answer = std::map<std::string, std::string>;

// The largest answer taken, in bytes (exactly this passes).
inline constexpr std::size_t ANSWER_CAP = 8'388'608;
// The longest service text a message echoes, in characters.
inline constexpr std::size_t ECHO_LIMIT = 300;

class Http {
public:
    virtual ~Http() = default;
    // Sends the form; the whole answer body, or kelvorn::Error with a message
    // for the user. The body is kept in a wiped buffer: QRZ may echo the key.
    virtual base::SecretBuffer post(const Form& form) = 0;
};

// The HTTPS transport: 25 s in all, redirects not followed, the body capped and
// checked for UTF-8. Holds nothing; any number of calls may run at once.
class Web final : public Http {
public:
    base::SecretBuffer post(const Form& form) override;
};

// "https://" + the logbook host + "/api".
std::string endpoint();

// Form encoding of one name or value (http::form_encode).
std::string encode(std::string_view text);

// KEY, ACTION and the further pairs, sent, and the answer parsed. Transport
// errors pass through unchanged.
Answer exchange(Http& transport, std::string_view key, std::string_view action, Form further = {});
// The parsing step of exchange alone (the cap, trimming, splitting, decoding).
Answer parse_answer(std::string_view text);

// The answer back on RESULT "OK", else the user's message for it.
Answer verdict(Answer answer, std::string_view key);

// The text with every occurrence of the key, with or without its hyphens and
// in any ASCII letter case, replaced by "[klucz]".
std::string redact(std::string_view text, std::string_view key);

// A service text as a message may echo it: masked, then at most ECHO_LIMIT
// characters (cut at a character boundary).
std::string echoed(std::string_view text, std::string_view key);
// The same with another limit.
std::string echoed(std::string_view text, std::string_view key, std::size_t limit);

}  // namespace kelvorn::qrz

#pragma once
// Self-spots to POTA: the spot form as the page sends it, its checks, the body
// the POTA spot service takes, one post over HTTPS that tells a spot that
// surely did not leave this computer from one whose fate is unknown, and the
// verdict the operator reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::spotting {

// The body posted to the service, all text, compact in this order.
struct PotaSpot {
    std::string activator;
    std::string spotter;
    std::string frequency;  // kilohertz, see pota_frequency
    std::string reference;
    std::string mode;
    std::string source;  // always "kelvorn"
    std::string comments;

    void write(json::Writer& w) const;
    friend bool operator==(const PotaSpot&, const PotaSpot&) = default;
};

// The form. The reader takes an object only: every key but `comment` is
// required, none may be null or repeated, `comment` is "" when absent, other
// keys are ignored.
struct Spot {
    std::string activator;
    std::string spotter;
    std::uint64_t frequency_hz = 0;
    std::string mode;
    std::string reference;
    std::string comment;

    static Spot read(json::Input& in);

    // Every text trimmed; activator, spotter, mode and reference upper-cased.
    Spot normalized() const;
    // What keeps the form from being sent, in the current language, in the
    // order of the checks; of the normalised form.
    std::vector<std::string> problems() const;
    // The body of the normalised form.
    PotaSpot pota() const;

    friend bool operator==(const Spot&, const Spot&) = default;
};

inline constexpr std::size_t COMMENT_MAX_CHARACTERS = 200;
inline constexpr std::size_t MESSAGE_MAX_CHARACTERS = 200;
inline constexpr std::size_t ANSWER_MAX_CHARACTERS = 4096;
// What of an answer is read at most: more than 4,096 characters in any charset.
inline constexpr std::size_t ANSWER_READ_CAP = 64 * 1024;

// What one post gave.
struct Sent {
    enum class Kind : std::uint8_t {
        not_sent,  // surely did not reach the service
        answered,  // the service answered, with any status
        unknown,   // may have reached it; no answer came back
    };
    Kind kind = Kind::not_sent;
    std::string message;       // not_sent, unknown
    std::uint16_t status = 0;  // answered
    std::string body;          // answered: at most its first 4,096 characters

    static Sent not_sent(std::string message) { return {Kind::not_sent, std::move(message), 0, {}}; }
    static Sent unknown(std::string message) { return {Kind::unknown, std::move(message), 0, {}}; }
    static Sent answered(std::uint16_t status, std::string body) { return {Kind::answered, {}, status, std::move(body)}; }
    friend bool operator==(const Sent&, const Sent&) = default;
};

// The verdict, tagged by "status".
struct Outcome {
    enum class Status : std::uint8_t { accepted, rejected, not_sent, unknown };
    Status status = Status::accepted;
    std::string message;  // all but accepted

    void write(json::Writer& w) const;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The transport: sends `body` (JSON text) to `url` and says how far it got;
// never fails otherwise.
class Post {
public:
    virtual ~Post() = default;
    virtual Sent post_json(std::string_view url, std::string_view body) = 0;
};

// HTTPS, on the calling thread: no redirects, the program's user agent,
// Content-Type application/json, 8 s to connect and 15 s in all; at most the
// first 64 KiB of an answer are read. Holds nothing.
class Web final : public Post {
public:
    Sent post_json(std::string_view url, std::string_view body) override;
};

// The spot submission address, made here alone from http::pota_host; "" when
// the build names no POTA host. `server` is that host.
inline constexpr std::string_view SPOT_PATH = "/spot";
std::string spot_url();

// 3 to 20 bytes of ASCII letters, digits and "/", with a digit and a letter.
bool plausible_call(std::string_view call) noexcept;
// "K-TEST", or 1 to 4 upper-case letters or digits, "-", 4 or 5 digits.
bool pota_reference(std::string_view reference) noexcept;
// Kilohertz with the tens of hertz, cut, not rounded: 14,285,999 Hz is "14285.99".
std::string pota_frequency(std::uint64_t hz);
// The service's own words in an answer body, trimmed, at most 200 characters.
std::string message(std::string_view body);
Outcome judge(const Sent& sent);

// The command: checks the form and, with `send` and no problems, posts it.
// {"body", "outcome" (null when nothing was posted), "problems", "server",
// "test_server": false}.
json::Value pota(const Spot& spot, bool send, Post& post);

}  // namespace kelvorn::spotting

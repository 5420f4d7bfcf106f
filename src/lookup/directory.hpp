#pragma once
// The clients of the two call-sign directories (QRZ XML and HamQTH): one
// session per account with its log-in, its questions and the key it keeps,
// the element-text cutter that reads their answers without an XML parser, the
// percent-encoder of query values, and the parallel search over sessions.
//
// Deadlines are instants of a monotonic clock in nanoseconds (the facade's);
// each request waits at most the time left, rounded up to whole milliseconds,
// and one that would start after the deadline sends nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "lookup/http.hpp"
#include "lookup/profile.hpp"

namespace kelvorn::lookup {

// Monotonic nanoseconds from an arbitrary start.
using Monotonic = std::function<std::int64_t()>;
// The steady clock, for callers with no clock of their own.
std::int64_t steady_nanos() noexcept;

// The text of the first element `name` of `document` (names matched without
// ASCII case, no attributes), trimmed of white space, the five named and the
// numeric character references decoded; none when absent or empty.
std::optional<std::string> tag(std::string_view document, std::string_view name);
// The raw text between the first opening tag of `name` and the first closing
// tag after it; none when there is no such element.
std::optional<std::string_view> raw_element(std::string_view document, std::string_view name);
// Every byte but A-Z, a-z, 0-9, "-", ".", "_", "~" as "%XX".
std::string encode(std::string_view text);
// QRZ's fuller form of the name: "name_fmt", else first name and surname;
// empty when it equals the first name.
std::string qrz_display_name(std::string_view record);

// The hosts of the XML services: the test seam's first, else the build's; ""
// when this build names none (then nothing is sent).
std::string qrz_xml_host();
std::string hamqth_host();

enum class ReplyKind { found, not_found, session_refused };
struct Reply {
    ReplyKind kind = ReplyKind::not_found;
    Profile profile;  // when found
};

// One directory account's session. Shared between threads: the key's lock is
// held only to read or replace it.
class Lookups {
public:
    Lookups(Provider provider, std::string username, base::SecretBuffer password, std::shared_ptr<Http> http,
            Monotonic clock = &steady_nanos);
    Lookups(const Lookups&) = delete;
    Lookups& operator=(const Lookups&) = delete;

    Provider provider() const noexcept { return provider_; }
    std::string_view label() const noexcept { return provider_label(provider_); }

    // Logs in, keeps the new key and answers it.
    std::string login(std::optional<std::int64_t> deadline);
    // Logs in without a deadline (a check of new credentials).
    void check();
    // One question with `key` about `call` (trimmed and upper-cased already).
    Reply ask(std::string_view key, std::string_view call, std::string_view observed_at,
              std::optional<std::int64_t> deadline);
    // A question with the log-ins it needs: the profile, none (not known), or a failure.
    std::optional<Profile> find_until(std::string_view call, std::string_view observed_at,
                                      std::optional<std::int64_t> deadline);

    // The question's URL (path and query after the host).
    static std::string query_path(Provider provider, std::string_view key, std::string_view call);
    // The kept key, none before the first log-in.
    std::optional<std::string> key() const;
    const Monotonic& clock() const noexcept { return clock_; }

private:
    // The directory's own error text with the password and key masked, cut to 200 characters.
    std::string masked(std::string_view text, std::string_view key) const;

    const Provider provider_;
    const std::string username_;
    const base::SecretBuffer password_;
    const std::shared_ptr<Http> http_;
    const Monotonic clock_;
    mutable std::mutex session_mutex_;
    std::optional<std::string> session_;  // under session_mutex_
};

// The facade's count of running search workers; its owner waits for zero.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;  // under mutex
    void wait_idle();
};

// What one directory gave in a search.
using Found = std::variant<std::optional<Profile>, Error>;

// Asks every session at once, one worker thread each, and merges in arrival
// order what arrives before now + `limit`: the merged profile, none (no
// profile with data, but an answer), or the first failure (the time-out text
// when nothing arrived). Workers that outlive the search finish by the
// deadline; `in_flight`, when given, counts them while they run.
std::optional<SourcedProfile> find_parallel(const std::vector<std::shared_ptr<Lookups>>& sessions,
                                            std::string_view call, std::string_view observed_at,
                                            std::chrono::milliseconds limit, const Monotonic& clock,
                                            std::shared_ptr<InFlight> in_flight = nullptr);


}  // namespace kelvorn::lookup

// Arbitrary answer bytes to the directories' log-in and question: the outcome
// is a reply (found, not found, session refused) or a kelvorn::Error, never
// anything else.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "lookup/directory.hpp"

namespace {

// Hands the input back as the body of every request, whichever of the three calls a session makes,
// so the URL and limits have no effect. Each provider gets its own session over one shared
// transport, which never changes and so carries nothing from one session to the next.
class Canned final : public kelvorn::lookup::Http {
public:
    explicit Canned(std::string body) : body_(std::move(body)) {}
    std::string get(std::string_view) override { return body_; }
    std::string get_with_timeout(std::string_view, std::chrono::milliseconds) override { return body_; }
    std::string download(std::string_view, std::size_t) override { return body_; }

private:
    std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvorn::lookup;
    auto http = std::make_shared<Canned>(std::string(reinterpret_cast<const char*>(data), size));
    for (Provider p : {Provider::qrz, Provider::ham_qth}) {
        Lookups session(p, "user", kelvorn::base::SecretBuffer("pass"), http);
        try {
            const Reply r = session.ask("key", "SP9ABC", "2026-01-01T00:00:00Z", std::nullopt);
            if (r.kind != ReplyKind::found && r.kind != ReplyKind::not_found && r.kind != ReplyKind::session_refused)
                std::abort();
        } catch (const kelvorn::Error&) {
        } catch (...) {
            std::abort();
        }
        // Has its own try so that a question ending in an Error still leaves the log-in exercised.
        try {
            (void)session.login(std::nullopt);
        } catch (const kelvorn::Error&) {
        } catch (...) {
            // Reached only by exceptions that are not a kelvorn::Error, since that handler comes
            // first.
            std::abort();
        }
    }
    return 0;
}

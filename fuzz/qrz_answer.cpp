// Any answer text through an in-memory transport, exchange and verdict: no
// crash, and no message ever holds the key in any of its echoed forms.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "qrz/api.hpp"

namespace {

constexpr std::string_view KEY = "ABCD-1234-EF56-7890";

class Canned final : public kelvorn::qrz::Http {
public:
    explicit Canned(std::string text) : text_(std::move(text)) {}
    kelvorn::base::SecretBuffer post(const kelvorn::qrz::Form&) override {
        return kelvorn::base::SecretBuffer(std::string_view(text_));
    }

private:
    std::string text_;
};

bool leaks(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("abcd-1234-ef56-7890") != std::string::npos ||
           lower.find("abcd1234ef567890") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fuzzer's bytes, with the key put where a prefix byte says, so that
    // echoes of it are common.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!text.empty() && (static_cast<unsigned char>(text[0]) & 1))
        text.insert(static_cast<std::size_t>(static_cast<unsigned char>(text[0])) % (text.size() + 1), KEY);
    Canned transport(text);
    try {
        (void)kelvorn::qrz::verdict(kelvorn::qrz::exchange(transport, KEY, "STATUS"), KEY);
    } catch (const kelvorn::Error& e) {
        if (leaks(e.full_message())) std::abort();
    }
    return 0;
}

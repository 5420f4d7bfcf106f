// QRZ's download paging over answers the fuzzer writes: the answers are the
// input's pieces between NUL bytes, the last one given again once they run
// out, so COUNT and the ADIF field drive the loop. Whatever they say, the loop
// asks for pages at strictly rising AFTERLOGID, stops within its page limit,
// keeps at most a page of records per answer, and fails only with an Error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "qrz/api.hpp"
#include "qrz/download.hpp"

using namespace kelvorn;

namespace {

constexpr std::size_t PAGE_LIMIT = 3;

class Pages final : public qrz::Http {
public:
    explicit Pages(std::string_view input) {
        for (std::size_t from = 0;;) {
            const std::size_t nul = input.find('\0', from);
            answers_.emplace_back(input.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
            if (nul == std::string_view::npos) break;
            from = nul + 1;
        }
    }
    base::SecretBuffer post(const qrz::Form& form) override {
        if (++asked > PAGE_LIMIT + 1) std::abort();
        for (const qrz::FormPair& pair : form) {
            if (pair.name != "OPTION") continue;
            const std::string_view option = pair.value.view();
            const std::size_t at = option.find("AFTERLOGID:");
            if (at == std::string_view::npos) std::abort();
            const std::uint64_t cursor = std::stoull(std::string(option.substr(at + 11)));
            if (last_cursor && cursor <= *last_cursor) std::abort();
            last_cursor = cursor;
        }
        return base::SecretBuffer(std::string_view(answers_[std::min(asked - 1, answers_.size() - 1)]));
    }
    std::size_t asked = 0;

private:
    std::vector<std::string> answers_;
    std::optional<std::uint64_t> last_cursor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const std::optional<std::string>& station : {std::optional<std::string>(), std::optional<std::string>("SP5XYZ")}) {
        Pages transport(input);
        try {
            const qrz::Pages got = qrz::pages(transport, "ABCD-1234-EF56-7890", "BETWEEN:2024-01-01+2024-12-31,",
                                              std::string("ALL"), station, PAGE_LIMIT, qrz::Deadline{});
            if (got.records.size() + got.unreadable.size() > transport.asked * qrz::PAGE_SIZE) std::abort();
            if (!station && !got.unreadable.empty()) std::abort();
        } catch (const Error&) {
        }
    }
    return 0;
}

// Whatever rotctld answers: the number rule on the bytes themselves, then the
// bytes as the daemon's side of a socket pair, read as the answer to a
// position request and to the two caps requests. Only kelvorn::Error escapes;
// a position is two finite numbers; caps name a model, and limits only in order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "daemon_pair.hpp"
#include "rotor/client.hpp"

using namespace kelvorn;

namespace {

void check_number(std::string_view text) {
    const std::optional<double> v = rotor::number(text);
    if (v && !std::isfinite(*v)) std::abort();
    if (v && text.empty()) std::abort();
}

rotor::Link link_to(fuzz_support::DaemonPair& daemon) {
    return rotor::Link{hamlib_io::Replies(daemon.take_client(), std::make_shared<base::ManualClock>())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::string said(reinterpret_cast<const char*>(data), size);
    check_number(said);
    for (std::size_t from = 0, to; from <= said.size(); from = to + 1) {
        to = std::min(said.find('\n', from), said.size());
        check_number(std::string_view(said).substr(from, to - from));
    }
    {
        fuzz_support::DaemonPair daemon(said);
        rotor::Link link = link_to(daemon);
        try {
            const auto [az, el] = rotor::read(link);
            if (!std::isfinite(az) || !std::isfinite(el)) std::abort();
        } catch (const Error&) {
        }
    }
    {
        fuzz_support::DaemonPair daemon(said);
        rotor::Link link = link_to(daemon);
        try {
            const rotor::Caps caps = rotor::caps(link);
            if (caps.model.empty()) std::abort();
            if (caps.limits && !(caps.limits->second > caps.limits->first)) std::abort();
        } catch (const Error&) {
        }
    }
    return 0;
}

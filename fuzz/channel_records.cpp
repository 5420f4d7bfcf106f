// The channel's reading of whole messages, below the message layer, on what an
// authenticated peer sends: a real handshake with an in-memory dialler, then
// the fuzzer's frames. Each frame is a flag byte, two length bytes and the
// plaintext: flag bit 0 set sends it encrypted with the dialler's key (the
// length record and chunks a peer may get wrong), clear sends the bytes as
// the frame itself. Messages are read until the channel refuses one with an
// Error; nothing else may escape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "network/channel.hpp"
#include "network/noise.hpp"
#include "network/stream.hpp"

using namespace kelvorn;
namespace noise = kelvorn::network::noise;

namespace {

constexpr std::string_view RESPONDER_SECRET = "0707070707070707070707070707070707070707070707070707070707070707";
const std::uint8_t DIALLER_SECRET[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                         7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

std::span<const std::uint8_t> prologue() {
    return {reinterpret_cast<const std::uint8_t*>(network::MESH_PROTOCOL.data()), network::MESH_PROTOCOL.size()};
}

void put_frame(std::deque<std::uint8_t>& out, std::span<const std::uint8_t> body) {
    const auto head = network::length_record(static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
}

// The dialler's side, run inside the stream: it answers the channel's second
// handshake message when the channel next wants to read, then offers the
// fuzzer's frames and ends.
class Dialler final : public network::PeerStream {
public:
    Dialler(std::shared_ptr<base::Clock> clock, std::span<const std::uint8_t> script)
        : deadline_(std::make_shared<network::SessionDeadline>(std::move(clock), 1'000'000)),
          hs_(std::make_unique<noise::HandshakeState>(true, DIALLER_SECRET, prologue())),
          script_(script) {
        put_frame(incoming_, hs_->write_message({}));
    }

    std::size_t read(std::span<std::uint8_t> buffer) override {
        if (incoming_.empty() && hs_) answer();
        const std::size_t n = std::min(buffer.size(), incoming_.size());
        std::copy_n(incoming_.begin(), n, buffer.begin());
        incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t write(std::span<const std::uint8_t> bytes) override {
        written_.insert(written_.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    void flush() override {}
    void extend(std::int64_t) override {}
    std::shared_ptr<network::SessionDeadline> deadline() const override { return deadline_; }

private:
    std::shared_ptr<network::SessionDeadline> deadline_;
    std::unique_ptr<noise::HandshakeState> hs_;
    std::span<const std::uint8_t> script_;
    std::deque<std::uint8_t> incoming_;
    std::vector<std::uint8_t> written_;

    void answer() {
        if (written_.size() < 4) std::abort();
        const std::uint32_t n = network::length_of(std::span<const std::uint8_t, 4>(written_.data(), 4));
        if (written_.size() != 4 + n) std::abort();
        (void)hs_->read_message(std::span<const std::uint8_t>(written_).subspan(4));
        put_frame(incoming_, hs_->write_message({}));
        noise::CipherState send = hs_->split().first;
        hs_.reset();
        std::vector<std::uint8_t> sealed;
        for (std::size_t at = 0; at + 3 <= script_.size();) {
            const std::uint8_t flag = script_[at];
            const std::size_t length = std::min<std::size_t>((script_[at + 1] << 8) | script_[at + 2],
                                                             script_.size() - at - 3);
            const auto plain = script_.subspan(at + 3, length);
            at += 3 + length;
            if (flag & 1) {
                sealed.resize(plain.size() + noise::TAG);
                sealed.resize(send.encrypt_with_ad({}, plain, sealed.data()));
                put_frame(incoming_, sealed);
            } else {
                // Raw bytes: a length record that may lie, and what follows.
                incoming_.insert(incoming_.end(), plain.begin(), plain.end());
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    auto clock = std::make_shared<base::ManualClock>(1'700'000'000'000, 1'000);
    auto stream = std::make_unique<Dialler>(clock, std::span<const std::uint8_t>(data, size));
    network::Channel channel = network::Channel::respond(std::move(stream), RESPONDER_SECRET, clock);
    for (int i = 0; i < 64; ++i) {
        try {
            (void)channel.recv();
        } catch (const Error&) {
            break;
        }
    }
    return 0;
}

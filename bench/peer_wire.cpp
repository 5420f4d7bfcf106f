// The peer wire's three speed and memory goals, each beside its floor in the
// same run:
//   codec    encode + decode of a delta page of about 3 MiB of real events,
//            against Bundle::to_json + Bundle::from_bytes of the same bundle
//            (goal: at most 1.5 times);
//   hostile  the peak heap of decoding 8 MiB first messages built to cost a
//            value tree many times their text, against the text itself (goal:
//            at most 3 times);
//   channel  send + receive of an 8 MiB message over a loopback TCP session,
//            against libsodium sealing and opening the same 60,000-byte chunks
//            in memory (goal: at most 2 times).
#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "logbook.hpp"
#include "net/net.hpp"
#include "network/channel.hpp"
#include "network/message.hpp"
#include "network/tcp.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "store/bundle.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../tests/support/hostile_messages.hpp"

// ---- the heap, counted while armed ---------------------------------------------

#include "../tests/support/heap_peak.hpp"

namespace {

using namespace kelvorn;
using bench_support::since;

// A transport secret and its public key.
struct TransportKey {
    base::SecretBuffer secret = crypto::random_key();
    std::string public_key = crypto::x25519_public_of(secret.view());
};

template <class F>
double best_of(int rounds, F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, since(t0));
    }
    return best * 1000.0;
}

// A delta page of real events of about `target` bytes of compact JSON.
store::Bundle page_of(store::Store& s, std::size_t target) {
    store::Bundle all = s.bundle();
    store::Bundle page;
    page.grants = all.grants;
    std::size_t size = page.to_json().size();
    for (auto& e : all.events) {
        const std::size_t n = json::compact(e).size() + 1;
        if (size + n > target) break;
        size += n;
        page.events.push_back(std::move(e));
    }
    return page;
}

void codec(store::Store& s) {
    const store::Bundle page = page_of(s, 3 * 1024 * 1024);
    const network::Message delta = network::message::Delta{page, true};
    const std::size_t size = network::encode_message(delta).size();
    const double floor_ms = best_of(5, [&] {
        const store::Bundle back = store::Bundle::from_bytes(page.to_json());
        if (back.events.size() != page.events.size()) std::abort();
    });
    const double ms = best_of(5, [&] {
        const network::Message back = network::decode_message(network::encode_message(delta));
        if (std::get<network::message::Delta>(back).bundle.events.size() != page.events.size()) std::abort();
    });
    std::printf("codec: delta page of %zu events, %.2f MiB: encode+decode %.1f ms, "
                "Bundle::to_json+from_bytes %.1f ms, ratio %.2f (goal <= 1.5)\n",
                page.events.size(), size / 1048576.0, ms, floor_ms, ms / floor_ms);
}

void hostile_messages() {
    constexpr std::size_t SIZE = 8 * 1024 * 1024;
    auto filled = [](std::string head, std::string_view item, std::string tail) {
        std::string text = std::move(head);
        while (text.size() + item.size() + tail.size() <= SIZE) text += item;
        if (text.back() == ',') text.pop_back();
        return text + tail;
    };
    struct Case {
        std::string name;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"\"exchange\":[0,0,...]",
                     filled(R"({"type":"pair_code_exchange","proof":[],"exchange":[)", "0,", "]}")});
    cases.push_back({"unknown member holding [0,0,...]", filled(R"({"type":"ack","state_hash":"x","zz":[)", "0,", "]}")});
    {
        std::string text = R"({"type":"ack","state_hash":"x")";
        for (std::size_t i = 0; text.size() < SIZE - 16; ++i) text += ",\"" + std::to_string(i % 100000) + "\":0";
        cases.push_back({"object of short keys", text + "}"});
    }
    // The shapes of events in a delta: what one event may not hold (refused
    // at its readers' limits) and what many valid events hold, then the
    // bundle's other lists; last the shapes whose bound is still open.
    for (hostile::Shape& shape : hostile::shapes()) cases.push_back({std::move(shape.name), std::move(shape.text)});
    for (const Case& c : cases) {
        malloc_trim(0);
        std::string outcome = "accepted";
        const long long peak = heap_peak::peak_of([&] {
            try {
                const network::Message m = network::decode_message(c.text);
                (void)m;
            } catch (const Error& e) {
                outcome = e.message().substr(0, 40);
            }
        });
        std::printf("hostile: %-46s %.2f MiB text, peak heap %.2f MiB, %.2f x the text (goal <= 3): %s\n",
                    c.name.c_str(), c.text.size() / 1048576.0, peak / 1048576.0,
                    static_cast<double>(peak) / static_cast<double>(c.text.size()), outcome.c_str());
    }
}

void channel() {
    auto clock = std::make_shared<base::SystemClock>();
    base::SystemClock real;
    net::Listener listener = net::listen_loopback(0);
    TransportKey client, server;
    const network::message::Ack big{std::string(network::Channel::MAX_MESSAGE - 30, 'a')};
    if (network::encode_message(big).size() != network::Channel::MAX_MESSAGE) std::abort();

    auto accepted = std::async(std::launch::async, [&] {
        auto session =
            std::make_unique<network::TcpSession>(*net::accept(listener, net::Deadline::after(real, 5000)), 30, clock);
        return network::Channel::respond(std::move(session), server.secret.view(), clock);
    });
    auto session = std::make_unique<network::TcpSession>(
        network::dial_tcp("127.0.0.1:" + std::to_string(listener.port), real), 30, clock);
    network::Channel sender =
        network::Channel::handshake_with(std::move(session), client.secret.view(), server.public_key, {}, clock);
    network::Channel receiver = accepted.get();

    const double ms = best_of(15, [&] {
        sender.progress();
        receiver.progress();
        auto got = std::async(std::launch::async, [&] { return receiver.recv(); });
        sender.send(big);
        if (std::get<network::message::Ack>(got.get()).state_hash.size() != big.state_hash.size()) std::abort();
    });

    // The parts, as the channel does them: encoding into a kept buffer.
    const std::string text = network::encode_message(big);
    std::string kept;
    const double encode_ms = best_of(5, [&] {
        network::encode_message_into(big, kept);
        if (kept.size() != text.size()) std::abort();
    });
    const double decode_ms = best_of(5, [&] {
        if (std::get<network::message::Ack>(network::decode_message(text)).state_hash.size() != big.state_hash.size())
            std::abort();
    });
    std::printf("channel parts: encode %.1f ms, decode %.1f ms\n", encode_ms, decode_ms);
    // The floor: the same chunks sealed and opened with the same cipher.
    unsigned char key[32], nonce[12] = {};
    randombytes_buf(key, sizeof key);
    std::vector<unsigned char> sealed(network::Channel::CHUNK + 16), opened(network::Channel::CHUNK);
    const double floor_ms = best_of(15, [&] {
        for (std::size_t at = 0; at < text.size(); at += network::Channel::CHUNK) {
            const std::size_t n = std::min(network::Channel::CHUNK, text.size() - at);
            unsigned long long c = 0, m = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &c,
                                                      reinterpret_cast<const unsigned char*>(text.data()) + at, n,
                                                      nullptr, 0, nullptr, nonce, key);
            if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &m, nullptr, sealed.data(), c, nullptr, 0,
                                                          nonce, key) != 0)
                std::abort();
            ++nonce[4];
        }
    });
    std::printf("channel: 8 MiB message over loopback TCP %.1f ms, ChaCha20-Poly1305 seal+open of its chunks "
                "%.1f ms, ratio %.2f (goal <= 2)\n",
                ms, floor_ms, ms / floor_ms);
}

}  // namespace

// With arguments, only the measures named ("codec", "hostile", "channel").
int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    auto wanted = [&](std::string_view name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (name == argv[i]) return true;
        return false;
    };
    if (!wanted("codec") && !wanted("hostile") && !wanted("channel")) {
        std::fprintf(stderr, "usage: bench_peer_wire [codec] [hostile] [channel]\n");
        return 2;
    }
    if (!wanted("codec")) {
        if (wanted("hostile")) hostile_messages();
        if (wanted("channel")) channel();
        return 0;
    }
    projection::register_rebuild();
    bench_support::TempFolder folder;
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store s = store::Store::init_with_secure_store(folder.root / "logbook", "bench", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(s);
    bench_logbook::grow(s, log, 0, 5'000);
    codec(s);
    if (wanted("hostile")) hostile_messages();
    if (wanted("channel")) channel();
    return 0;
}

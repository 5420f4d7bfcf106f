// The handshake state against the published Noise_XX_25519_ChaChaPoly_BLAKE2s
// vectors: every handshake message and both transport messages byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "network/noise.hpp"
#include "../support/real_component.hpp"

namespace kelvorn::network::noise {
namespace {

constexpr const char* VECTORS = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

using Block = std::map<std::string, std::string>;

// The blocks of the vector file for one protocol name.
std::vector<Block> blocks_of(std::string_view name) {
    // A missing file is no error here: the stream fails to open, no line is read and the list
    // comes back empty, which the test reports as an unavailable component.
    std::ifstream in(VECTORS);
    std::vector<Block> out;
    Block current;
    std::string line;
    // Ends a block: it is kept if it belongs to the wanted protocol, and cleared either way so no
    // key leaks into the next one. The count comes first because operator[] would insert the
    // missing key.
    auto close = [&] {
        if (current.count("handshake") && current["handshake"] == name) out.push_back(current);
        current.clear();
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            close();
            continue;
        }
        // Splits at the first `=`; a line without one is skipped.
        const auto eq = line.find('=');
        if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The last block may end with the file instead of an empty line, so it is closed once more. On
    // an already cleared block this does nothing.
    close();
    return out;
}

// An absent key gives no bytes, which is how a vector without a prologue or payload runs through
// the same code as the others.
std::vector<std::uint8_t> bytes(const Block& b, const std::string& key) {
    auto it = b.find(key);
    return it == b.end() ? std::vector<std::uint8_t>{} : base::hex::decode(it->second);
}

TEST(NoiseVectors, EveryXxBlake2sVectorGivesTheSameBytes) {
    const std::vector<Block> vectors = blocks_of(PROTOCOL_NAME);
    if (vectors.empty()) KELVORN_REAL_COMPONENT_UNAVAILABLE(std::string("no Noise vectors at ") + VECTORS +
                                                            " (golang-github-flynn-noise-dev)");
    // Two without a prologue and two with "notsecret", each pair once without
    // and once with handshake payloads.
    ASSERT_EQ(vectors.size(), 4u);
    int with_prologue = 0;
    for (const Block& v : vectors) {
        SCOPED_TRACE(v.count("prologue") ? "prologue " + v.at("prologue") : "no prologue");
        with_prologue += v.count("prologue") ? 1 : 0;
        const auto prologue = bytes(v, "prologue");
        // The ephemeral keys come from the vector instead of being random; without that no
        // ciphertext could be compared byte for byte.
        HandshakeState init(true, bytes(v, "init_static"), prologue, Key(bytes(v, "gen_init_ephemeral")));
        HandshakeState resp(false, bytes(v, "resp_static"), prologue, Key(bytes(v, "gen_resp_ephemeral")));
        // XX has three messages: the initiator writes 0 and 2, the responder 1. Each one changes
        // the state of both sides, so a message has to be read before the next is written.
        for (int i = 0; i < 3; ++i) {
            const std::string n = "msg_" + std::to_string(i) + "_";
            HandshakeState& writer = i % 2 == 0 ? init : resp;
            HandshakeState& reader = i % 2 == 0 ? resp : init;
            const auto message = writer.write_message(bytes(v, n + "payload"));
            EXPECT_EQ(base::hex::encode(message), v.at(n + "ciphertext")) << i;
            EXPECT_EQ(reader.read_message(message), bytes(v, n + "payload")) << i;
        }
        // Asserted, since split() and the dereferences below need a finished handshake and a known
        // remote key.
        ASSERT_TRUE(init.finished() && resp.finished());
        EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
        ASSERT_TRUE(init.remote_static() && resp.remote_static());
        EXPECT_EQ(base::hex::encode(*init.remote_static()), crypto::x25519_public_of(v.at("resp_static")));
        EXPECT_EQ(base::hex::encode(*resp.remote_static()), crypto::x25519_public_of(v.at("init_static")));
        // split() returns the sending state first for either role, so one side's first goes with
        // the other side's second.
        auto [init_send, init_recv] = init.split();
        auto [resp_send, resp_recv] = resp.split();
        // After the handshake msg_3 goes from the initiator, msg_4 back.
        struct Leg {
            CipherState& send;
            CipherState& recv;
            const char* name;
        } legs[] = {{init_send, resp_recv, "msg_3_"}, {resp_send, init_recv, "msg_4_"}};
        for (const Leg& leg : legs) {
            const auto payload = bytes(v, std::string(leg.name) + "payload");
            // The ciphertext is the payload followed by the authentication tag, so the output
            // needs TAG bytes more than the input.
            std::vector<std::uint8_t> out(payload.size() + TAG);
            leg.send.encrypt_with_ad({}, payload, out.data());
            EXPECT_EQ(base::hex::encode(out), v.at(std::string(leg.name) + "ciphertext")) << leg.name;
            std::vector<std::uint8_t> back(payload.size());
            leg.recv.decrypt_with_ad({}, out, back.data());
            EXPECT_EQ(back, payload);
        }
    }
    // Proves that both kinds of vector really ran, not the same kind four times.
    EXPECT_EQ(with_prologue, 2);
}

}  // namespace
}  // namespace kelvorn::network::noise

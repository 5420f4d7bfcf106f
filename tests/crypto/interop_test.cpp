// The signatures, digests and short forms made here, checked against independent
// implementations: the openssl command line and Python's hashlib.
#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvorn::crypto {
namespace {

using test::Note;
using test::run;
using test::TempDir;

// DER prefixes of an Ed25519 public key (SubjectPublicKeyInfo), RFC 8410.
const std::string SPKI_PREFIX = "302a300506032b6570032100";

std::string raw(std::string_view hex) {
    const auto v = base::hex::decode(hex);
    return std::string(v.begin(), v.end());
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

TEST(Interop, OpensslVerifiesAnEnvelopeSignedHere) {
    TempDir dir;
    const auto secret = random_key();
    const auto signer = Signer::from_secret(secret.view());
    const auto env = Signed<Note>::create(test::sample_note(), signer, tag::qso_claim);

    const auto msg = dir.file("msg.bin", test::message_of(tag::qso_claim, canonical(env.body)));
    const auto sig = dir.file("sig.bin", raw(env.signature));
    const auto pub = dir.file("pub.der", raw(SPKI_PREFIX + env.signer));
    const std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + quoted(pub) +
                               " -rawin -in " + quoted(msg) + " -sigfile " + quoted(sig) + " 2>&1";
    const auto ok = run(verify);
    EXPECT_EQ(ok.status, 0) << ok.out;

    // The tag is part of what openssl checked: the same signature over the message
    // of another kind does not pass there either.
    dir.file("msg.bin", test::message_of(tag::peer_link, canonical(env.body)));
    EXPECT_NE(run(verify).status, 0);
}

TEST(Interop, AnEnvelopeSignedByOpensslVerifiesHere) {
    TempDir dir;
    const Note body = test::sample_note();
    const auto msg = dir.file("msg.bin", test::message_of(tag::setting, canonical(body)));
    const auto pub = dir.path("pub.der");
    const auto sig = dir.path("sig.bin");

    // openssl makes the key and keeps it: it goes from one openssl to the next
    // through this process's memory, never into a file.
    const auto key = run("openssl genpkey -algorithm ed25519 -outform DER");
    ASSERT_EQ(key.status, 0);
    ASSERT_EQ(test::run_with_input("openssl pkeyutl -sign -keyform DER -inkey /dev/stdin -rawin -in " +
                                       quoted(msg) + " -out " + quoted(sig),
                                   key.out),
              0);
    ASSERT_EQ(test::run_with_input(
                  "openssl pkey -inform DER -in /dev/stdin -pubout -outform DER -out " + quoted(pub), key.out),
              0);
    const auto spki = test::read_file(pub);
    ASSERT_EQ(spki.size(), 44u);
    ASSERT_EQ(base::hex::encode(spki.substr(0, 12)), SPKI_PREFIX);

    const std::string signer = base::hex::encode(spki.substr(12));
    const Signed<Note> env{body, signer, base::hex::encode(test::read_file(sig))};
    EXPECT_NO_THROW(env.verify(signer, tag::setting));
    // Read back from its compact text, as it would arrive.
    EXPECT_NO_THROW(Signed<Note>::from_text(json::compact(env)).verify(signer, tag::setting));
    auto changed = env;
    changed.body.count -= 1;
    EXPECT_TRUE(test::ed25519_fails([&] { changed.verify(signer, tag::setting); }));
}

TEST(Interop, DigestIsSha256sumOfTheCanonicalText) {
    TempDir dir;
    const auto signer = Signer::from_secret(test::RFC_SEED);
    const auto env = Signed<Note>::create(test::sample_note(), signer, tag::event);
    for (const std::string& text : {canonical(test::sample_note()), canonical(env)}) {
        const auto path = dir.file("canonical.json", text);
        const auto out = run("sha256sum " + quoted(path));
        ASSERT_EQ(out.status, 0);
        EXPECT_EQ(out.out.substr(0, 64), hash_bytes(text));
    }
    EXPECT_EQ(digest(test::sample_note()), hash_bytes(canonical(test::sample_note())));
    EXPECT_EQ(run("sha256sum " + quoted(dir.file("e.json", canonical(env)))).out.substr(0, 64), digest(env));
}

// One Python run computes, for each input, the fingerprint of a key and the
// pairing number of a transcript from their definitions.
const char* PYTHON = R"(
import hashlib, sys
for arg in sys.argv[1:]:
    kind, value = arg.split(':', 1)
    data = bytes.fromhex(value)
    if kind == 'f':
        print(hashlib.sha256(data).hexdigest()[:24])
    else:
        h = hashlib.sha256(b'kelvorn/pairing/1' + data).digest()
        print('%06d' % (int.from_bytes(h[:4], 'big') % 1000000))
)";

TEST(Interop, FingerprintsAndPairingNumbersMatchPython) {
    std::vector<std::string> keys = {std::string(test::RFC_PUBLIC), std::string(64, '0'), std::string(64, 'f')};
    for (int i = 0; i < 4; ++i) keys.push_back(public_of(random_key().view()));

    std::vector<std::string> transcripts = {"", "00", "6b656c766f726e", std::string(64, 'a')};
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    transcripts.push_back(base::hex::encode(all));
    // Transcripts whose numbers begin with zeros, to see the padding.
    for (int i = 0, found = 0; found < 2; ++i) {
        const auto t = base::hex::encode(std::to_string(i));
        if (pairing_number(raw(t)).substr(0, 3) == "000") {
            transcripts.push_back(t);
            ++found;
        }
    }

    TempDir dir;
    const auto script = dir.file("check.py", PYTHON);
    std::string cmd = "python3 " + quoted(script);
    std::vector<std::string> ours;
    for (const auto& k : keys) {
        cmd += " f:" + k;
        ours.push_back(fingerprint(k));
    }
    for (const auto& t : transcripts) {
        cmd += " p:" + t;
        ours.push_back(pairing_number(raw(t)));
    }
    const auto out = run(cmd);
    ASSERT_EQ(out.status, 0) << out.out;
    std::string expected;
    for (const auto& o : ours) expected += o + "\n";
    EXPECT_EQ(out.out, expected);
}

}  // namespace
}  // namespace kelvorn::crypto

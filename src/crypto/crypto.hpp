#pragma once
// Signing and canonical digests. Every device of a collection must produce the
// same bytes for the same record and admit exactly the same signatures: one byte
// or one accepted signature of difference splits the collection. So the message
// signed is always tag || 0x00 || canonical JSON of the body, recomputed from the
// body on every check, and verification is strict Ed25519 (libsodium's
// crypto_sign_verify_detached: S reduced, neither R nor the key of small order,
// canonical encodings, the cofactorless equation).
//
// Failures are thrown as kelvorn::Error. The errors of the Ed25519 layer carry the
// marker ED25519_ERROR; callers only rely on the failure, not on its wording.
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "json/json.hpp"

namespace kelvorn::crypto {

inline constexpr std::string_view ED25519_ERROR = "ed25519";

// Domain tags: the bytes enter the signed message exactly as written here, with
// no terminator. Signing and checking sides of a kind use the same constant.
namespace tag {
inline constexpr std::string_view event = "kelvorn/event/1";
inline constexpr std::string_view grant = "kelvorn/grant/1";
inline constexpr std::string_view revocation = "kelvorn/revocation/1";
inline constexpr std::string_view setting = "kelvorn/setting/1";
inline constexpr std::string_view route = "kelvorn/route/1";
inline constexpr std::string_view preset = "kelvorn/preset/1";
inline constexpr std::string_view discovery = "kelvorn/discovery/1";
inline constexpr std::string_view peer_link = "kelvorn/peer-link/1";
inline constexpr std::string_view peer_match_proof = "kelvorn/peer-match-proof/1";
inline constexpr std::string_view qso_claim = "kelvorn/qso-claim/1";
inline constexpr std::string_view backup = "kelvorn/backup/1";
inline constexpr std::string_view vizeroz_1 = "kelvorn/vizeroz/1";
inline constexpr std::string_view vizeroz_2 = "kelvorn/vizeroz/2";
inline constexpr std::string_view vizeroz_3 = "kelvorn/vizeroz/3";

// Hash-only tags: they prefix a SHA-256 input and never a signed message.
inline constexpr std::string_view pairing = "kelvorn/pairing/1";
inline constexpr std::string_view qso_commitment = "kelvorn/qso-commitment/1";
inline constexpr std::string_view relay_endpoint = "kelvorn/relay-endpoint/1";

// The tag of a rule pack follows its `format`; every value but "vizeroz/2" and
// "vizeroz/3" signs as format 1, so an unknown format never gets a tag of its own.
constexpr std::string_view rule_pack(std::string_view format) noexcept {
    if (format == "vizeroz/3") return vizeroz_3;
    if (format == "vizeroz/2") return vizeroz_2;
    return vizeroz_1;
}
}  // namespace tag

// ---- hashes --------------------------------------------------------------------

using Hash = std::array<std::uint8_t, 32>;

Hash sha256(std::string_view bytes) noexcept;
// 64 lowercase hex characters.
std::string hash_bytes(std::string_view bytes);
std::string hash_bytes(std::span<const std::uint8_t> bytes);

// SHA-256 over bytes handed in a part at a time, for inputs too large to build as
// one text first.
class Sha256Stream {
public:
    Sha256Stream() noexcept;
    void update(std::string_view bytes) noexcept;
    // 64 lowercase hex characters of everything handed in; call once.
    std::string finish();

private:
    alignas(16) unsigned char state_[128];
};

// ---- canonical form and digests ------------------------------------------------

// The record's canonical JSON (members sorted by the bytes of their escaped keys,
// exact integers, no white space), or the writer's error unchanged.
template <class T>
std::string canonical(const T& record) {
    return json::canonical(record);
}

// hash_bytes of canonical(record).
template <class T>
std::string digest(const T& record) {
    return hash_bytes(canonical(record));
}

// Elements of lists and tuples: records through their writer, and the plain
// values that the digest arrays are made of.
namespace detail {
template <class T>
concept Record = requires(const T& t, json::Writer& w) { t.write(w); };

inline void write_element(json::Writer& w, std::nullptr_t) { w.null(); }
inline void write_element(json::Writer& w, std::nullopt_t) { w.null(); }
inline void write_element(json::Writer& w, bool b) { w.boolean(b); }
inline void write_element(json::Writer& w, std::string_view s) { w.string(s); }
inline void write_element(json::Writer& w, const std::string& s) { w.string(s); }
inline void write_element(json::Writer& w, const char* s) { w.string(s); }
inline void write_element(json::Writer& w, const json::Value& v) { w.value(v); }
template <std::integral I>
    requires(!std::same_as<I, bool>)
void write_element(json::Writer& w, I i) {
    if constexpr (std::is_signed_v<I>)
        w.i64(i);
    else
        w.u64(i);
}
template <Record T>
void write_element(json::Writer& w, const T& record) {
    record.write(w);
}
template <class T>
void write_element(json::Writer& w, const std::optional<T>& o);
template <class T>
void write_element(json::Writer& w, const std::vector<T>& items);
template <class M>
    requires requires(const M& m) { m.begin()->second; }
void write_element(json::Writer& w, const M& map);

template <class T>
void write_element(json::Writer& w, const std::optional<T>& o) {
    if (o)
        write_element(w, *o);
    else
        w.null();
}
template <class T>
void write_element(json::Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) write_element(w, item);
    w.end_array();
}
// A map is an object; UUID keys are written as their text.
template <class M>
    requires requires(const M& m) { m.begin()->second; }
void write_element(json::Writer& w, const M& map) {
    w.begin_object();
    for (const auto& [k, v] : map) {
        if constexpr (std::is_convertible_v<decltype(k), std::string_view>)
            w.key(k);
        else
            w.key(k.to_string());
        write_element(w, v);
    }
    w.end_object();
}
}  // namespace detail

// A tuple written as the JSON array of its elements in order: the list and tuple
// digests are digest(tuple(a, b, c)). It refers to its arguments, so it lives
// within the expression that made it.
template <class... Ts>
struct Tuple {
    std::tuple<const Ts&...> elements;
    void write(json::Writer& w) const {
        w.begin_array();
        std::apply([&](const auto&... e) { (detail::write_element(w, e), ...); }, elements);
        w.end_array();
    }
};
template <class... Ts>
Tuple<Ts...> tuple(const Ts&... elements) {
    return Tuple<Ts...>{std::tuple<const Ts&...>(elements...)};
}

// A range written as the JSON array of its elements in order: digest(list(views)).
template <class R>
struct List {
    const R& items;
    void write(json::Writer& w) const {
        w.begin_array();
        for (const auto& item : items) detail::write_element(w, item);
        w.end_array();
    }
};
template <class R>
List<R> list(const R& items) {
    return List<R>{items};
}

// ---- keys ----------------------------------------------------------------------

using Key = std::array<std::uint8_t, 32>;

// A public key as it arrives in text: exactly 64 characters, no uppercase letter
// anywhere (checked before any decoding), else "public key must be lowercase hex
// of 32 bytes"; then the hex decoder's invalid-character error. Whether the bytes
// are a curve point is left to the signature check.
Key public_key(std::string_view text);

// 32 fresh bytes from the operating system as 64 lowercase hex characters.
base::SecretBuffer random_key();

// The secret's 32 bytes (64 hex characters, either case), for the caller to keep.
base::SecretBuffer bytes32(std::string_view secret);

// The Ed25519 public key of a secret (RFC 8032 key expansion), 64 lowercase hex.
std::string public_of(std::string_view secret);

// The X25519 public key of a secret (scalar multiplication with the base point 9),
// 64 lowercase hex.
std::string x25519_public_of(std::string_view secret);

// First 24 lowercase hex characters of SHA-256 over the key's 32 bytes; the key
// is 64 hex characters of either case.
std::string fingerprint(std::string_view key);

// Six decimal digits: SHA-256 of tag::pairing directly followed by the
// transcript, first four bytes big-endian, modulo 1,000,000.
std::string pairing_number(std::string_view transcript);

// ---- signing -------------------------------------------------------------------

// Strict verification of a detached signature over raw message bytes: the key as
// public_key() takes it, the signature as hex of any even length (letters of either
// case) that must decode to 64 bytes.
void verify_message(std::string_view public_key_hex, std::string_view message,
                    std::string_view signature_hex);

template <class T>
struct Signed;
template <class T>
struct SignedText;

// A device's signing key. The secret lives only in a wiped buffer, for as long as
// the signer does.
class Signer {
public:
    // The secret as 64 hex characters of either case. The hex errors never show
    // any part of the secret.
    static Signer from_secret(std::string_view secret);

    Signer(Signer&&) noexcept = default;
    Signer& operator=(Signer&&) noexcept = default;

    // 64 lowercase hex characters.
    const std::string& public_key() const noexcept { return public_key_; }

    // The signature of raw bytes as 128 lowercase hex characters.
    std::string sign_message(std::string_view message) const;
    // The signature of tag || 0x00 || canonical_body.
    std::string sign_tagged(std::string_view tag, std::string_view canonical_body) const;

    // The envelope and its stored text (canonical JSON of the envelope).
    template <class T>
    SignedText<T> sign(T body, std::string_view tag) const;

private:
    Signer() = default;
    base::SecretBuffer secret_;  // libsodium's 64-byte form: seed, then public key
    std::string public_key_;
};

namespace detail {
// The body's canonical form, computed only when the checks before it have passed.
struct CanonicalBody {
    const void* body;
    std::string (*canonical)(const void*);
};
void verify_envelope(std::string_view expected_key, std::string_view signer,
                     std::string_view signature, std::string_view tag, CanonicalBody body);
// {"body":<canonical body>,"signature":"…","signer":"…"}: the envelope's canonical
// text without canonicalising the body a second time.
std::string envelope_text(std::string_view canonical_body, std::string_view signature,
                          std::string_view signer);

inline constexpr json::FieldRule SIGNED_FIELDS[] = {
    {"body", true, false}, {"signer", true, false}, {"signature", true, false}};
inline constexpr json::RecordShape SIGNED_SHAPE{"struct Signed", SIGNED_FIELDS};
}  // namespace detail

// ---- the envelope --------------------------------------------------------------

// A signed record. Reading checks shape only; a read envelope is a candidate
// until verify() has passed with the key the caller expects.
template <class T>
struct Signed {
    T body;
    std::string signer;     // Ed25519 public key, 64 lowercase hex
    std::string signature;  // 128 lowercase hex when made here

    static Signed create(T body, const Signer& signer, std::string_view tag) {
        std::string sig = signer.sign_tagged(tag, crypto::canonical(body));
        return Signed{std::move(body), signer.public_key(), std::move(sig)};
    }
    // The secret is decoded before the body is written, so a bad secret is the
    // error reported even when the body could not be written either.
    static Signed create(T body, std::string_view secret, std::string_view tag) {
        return create(std::move(body), Signer::from_secret(secret), tag);
    }

    // In this order: the expected key's form; `signer` equal to it byte for byte
    // ("unexpected signing key"); the key a curve point; the signature's hex and
    // length; the canonical body; strict Ed25519. The message is rebuilt from
    // `body`, never taken from a received text.
    void verify(std::string_view expected_key, std::string_view tag) const {
        detail::verify_envelope(expected_key, signer, signature, tag,
                                detail::CanonicalBody{&body, [](const void* b) {
                                                          return crypto::canonical(
                                                              *static_cast<const T*>(b));
                                                      }});
    }

    // The same checks with the body's canonical text already made from `body`
    // (crypto::canonical(body)), for a caller that needs that text anyway.
    void verify_canonical(std::string_view expected_key, std::string_view tag,
                          const std::string& canonical_body) const {
        detail::verify_envelope(expected_key, signer, signature, tag,
                                detail::CanonicalBody{&canonical_body, [](const void* text) {
                                                          return *static_cast<const std::string*>(text);
                                                      }});
    }

    // One envelope at the reader's place: an object with exactly "body", "signer"
    // and "signature" in any order, or the array [body, signer, signature].
    static Signed read(json::Input& in) {
        std::optional<T> body;
        std::string signer, signature;
        json::read_record(in, detail::SIGNED_SHAPE, [&](std::size_t field) {
            switch (field) {
                case 0: body.emplace(T::read(in)); break;
                case 1: in.read_string(signer, "a string"); break;
                default: in.read_string(signature, "a string"); break;
            }
        });
        return Signed{std::move(*body), std::move(signer), std::move(signature)};
    }
    // null gives none; anything else is read as an envelope.
    static std::optional<Signed> read_optional(json::Input& in) {
        if (in.take_null()) return std::nullopt;
        return read(in);
    }

    // Members in declaration order: compact and pretty keep it, the canonical and
    // value forms sort it into body, signature, signer.
    void write(json::Writer& w) const {
        w.begin_object();
        w.key("body");
        body.write(w);
        w.member("signer", signer);
        w.member("signature", signature);
        w.end_object();
    }

    static Signed from_text(std::string_view text) { return json::read_text<Signed>(text); }
    static Signed from_bytes(std::string_view bytes) { return json::read_bytes<Signed>(bytes); }
    static Signed from_content(const json::Value& content) {
        return json::read_content<Signed>(content);
    }

    friend bool operator==(const Signed&, const Signed&) = default;
};

// What Signer::sign gives: the envelope and its canonical text, the stored row.
template <class T>
struct SignedText {
    Signed<T> envelope;
    std::string text;
};

template <class T>
SignedText<T> Signer::sign(T body, std::string_view tag) const {
    std::string canonical_body = crypto::canonical(body);
    std::string sig = sign_tagged(tag, canonical_body);
    std::string text = detail::envelope_text(canonical_body, sig, public_key_);
    return SignedText<T>{Signed<T>{std::move(body), public_key_, std::move(sig)}, std::move(text)};
}

// ---- lists of envelopes --------------------------------------------------------

// A JSON array of envelopes at the reader's place, in input order; the first bad
// element fails the whole list. No count limit: the users of a list set theirs.
template <class T>
std::vector<Signed<T>> read_signed_list(json::Input& in) {
    std::vector<Signed<T>> out;
    json::read_list(in, [&] { out.push_back(Signed<T>::read(in)); });
    return out;
}

template <class T>
std::vector<Signed<T>> signed_list_from_bytes(std::string_view bytes) {
    json::StreamInput in(bytes);
    auto out = read_signed_list<T>(in);
    in.finish();
    return out;
}

template <class T>
std::vector<Signed<T>> signed_list_from_content(const json::Value& content) {
    json::TreeInput in(content);
    return read_signed_list<T>(in);
}

}  // namespace kelvorn::crypto

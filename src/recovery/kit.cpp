/*
 * Converts kits between structs and JSON text, and moves that text to and from disk. Reading goes
 * through shape tables: a field's position in its table is the index the switch receives, so the
 * two orders must change together. The seven header fields share one reader and one writer, used
 * both for a header alone and for a whole kit, where `sealed` follows them. Values are only parsed
 * here; their limits are checked in derive and open. The sealed plaintext has its own pair of
 * conversions, which work on SecretBuffers.
 */
#include "recovery/kit.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"
#include "json/uuid.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::recovery {

namespace fs = std::filesystem;

namespace {

// Kdf::read depends on this order: index 0 is algorithm, 2 is memory_kib, and 4 falls to its
// default case. Swapping two numeric rows would exchange their values without a compile error.
constexpr std::array<json::FieldRule, 5> KDF_FIELDS{{
    {"algorithm", true, false},
    {"salt", true, false},
    {"memory_kib", true, false},
    {"iterations", true, false},
    {"parallelism", true, false},
}};
constexpr json::RecordShape KDF_SHAPE{"struct Kdf", KDF_FIELDS, false, true};

// The kit's fields are the header's seven, in the same order, then `sealed`.
constexpr std::array<json::FieldRule, 8> KIT_FIELDS{{
    {"format", true, false},
    {"collection", true, false},
    {"authority", true, false},
    {"fingerprint", true, false},
    {"created_at", true, false},
    {"kdf", true, false},
    {"nonce", true, false},
    {"sealed", true, false},
}};
constexpr json::RecordShape KIT_SHAPE{"struct Kit", KIT_FIELDS, false, true};
// Views the first seven rows of KIT_FIELDS instead of copying them, so an index means the same
// field in both shapes and read_header_field can serve both. A new header field must go before
// `sealed` and raise this 7 and the one in Kit::read.
constexpr json::RecordShape HEADER_SHAPE{
    "struct KitHeader", std::span<const json::FieldRule>(KIT_FIELDS.data(), 7), false, true};

constexpr std::array<json::FieldRule, 1> SECRETS_FIELDS{{{"authority_secret", true, false}}};
constexpr json::RecordShape SECRETS_SHAPE{"struct Secrets", SECRETS_FIELDS, false, true};

// The reader is given the largest 32-bit value as its limit, which is what lets the cast narrow
// without losing bits.
std::uint32_t read_u32(json::Input& in) {
    return static_cast<std::uint32_t>(in.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
}

// Expects an index from 0 to 6; the default case stands for 6, the nonce. Kit::read keeps index 7
// away from it.
void read_header_field(json::Input& in, KitHeader& h, std::size_t i) {
    switch (i) {
        case 0: in.read_string(h.format, "a string"); break;
        case 1: h.collection = json::read_uuid(in); break;
        case 2: in.read_string(h.authority, "a string"); break;
        case 3: in.read_string(h.fingerprint, "a string"); break;
        case 4: in.read_string(h.created_at, "a string"); break;
        case 5: h.kdf = Kdf::read(in); break;
        default: in.read_string(h.nonce, "a string"); break;
    }
}

// Writes no braces, so that the caller decides whether the object ends here or goes on with
// `sealed`.
void write_header_members(json::Writer& w, const KitHeader& h) {
    w.member("format", h.format);
    json::write_uuid_member(w, "collection", h.collection);
    w.member("authority", h.authority);
    w.member("fingerprint", h.fingerprint);
    w.member("created_at", h.created_at);
    w.key("kdf");
    h.kdf.write(w);
    w.member("nonce", h.nonce);
}

// Shared by both checks in write_kit, so a file found beforehand and one that appears during the
// write give the same message.
[[noreturn]] void already_exists(const fs::path& path) {
    throw Error(base::shown_path(path) +
                " already exists; recovery kits are never overwritten, because the file already there "
                "may be the only copy of another key");
}

}  // namespace

// Any 32-bit cost is accepted at this point, zero included; derive refuses unsuitable ones before
// computing.
Kdf Kdf::read(json::Input& in) {
    Kdf k;
    json::read_record(in, KDF_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(k.algorithm, "a string"); break;
            case 1: in.read_string(k.salt, "a string"); break;
            case 2: k.memory_kib = read_u32(in); break;
            case 3: k.iterations = read_u32(in); break;
            default: k.parallelism = read_u32(in); break;
        }
    });
    return k;
}

void Kdf::write(json::Writer& w) const {
    w.begin_object();
    w.member("algorithm", algorithm);
    w.member("salt", salt);
    w.key("memory_kib");
    w.u64(memory_kib);
    w.key("iterations");
    w.u64(iterations);
    w.key("parallelism");
    w.u64(parallelism);
    w.end_object();
}

KitHeader KitHeader::read(json::Input& in) {
    KitHeader h;
    json::read_record(in, HEADER_SHAPE, [&](std::size_t i) { read_header_field(in, h, i); });
    return h;
}

void KitHeader::write(json::Writer& w) const {
    w.begin_object();
    write_header_members(w, *this);
    w.end_object();
}

Kit Kit::read(json::Input& in) {
    Kit k;
    json::read_record(in, KIT_SHAPE, [&](std::size_t i) {
        // Indexes 0 to 6 fill the header and 7 is `sealed`.
        if (i < 7)
            read_header_field(in, k.header, i);
        else
            in.read_string(k.sealed, "a string");
    });
    return k;
}

void Kit::write(json::Writer& w) const {
    w.begin_object();
    write_header_members(w, header);
    w.member("sealed", sealed);
    w.end_object();
}

// Assembles the JSON by hand in a buffer of the exact final size, 21 + 64 + 2 = 87 bytes, so the
// secret is never copied through a growing string.
base::SecretBuffer Secrets::to_bytes() const {
    constexpr std::string_view open = "{\"authority_secret\":\"";
    constexpr std::string_view close = "\"}";
    const std::string_view secret = authority_secret.view();
    // Both letter cases pass. Limiting the text to hex digits rules out quotes and backslashes,
    // which is why the secret can be placed between the quotes unescaped.
    bool hex = secret.size() == 64;
    for (char c : secret)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!hex) throw kelvorn::fault("secret key must be 64 hexadecimal characters");
    base::SecretBuffer out(open.size() + secret.size() + close.size());
    std::size_t at = 0;
    for (std::string_view part : {open, secret, close})
        for (char c : part) out.data()[at++] = static_cast<std::uint8_t>(c);
    return out;
}

Secrets Secrets::from_bytes(const base::SecretBuffer& bytes) {
    Secrets s;
    json::StreamInput in(bytes.view());
    // The shape has a single field, so the index carries no information and is ignored.
    json::read_record(in, SECRETS_SHAPE, [&](std::size_t) { s.authority_secret = json::read_secret(in); });
    in.finish();
    return s;
}

std::string kit_text(const Kit& kit) { return json::pretty(kit); }

Kit read_kit(const fs::path& path) {
    std::string text;
    try {
        text = base::read_file(path, MAX_KIT_BYTES);
    } catch (const Error& e) {
        // The size in this message is written out and has to follow MAX_KIT_BYTES. Other read
        // failures name the path and carry the original error as their cause.
        if (e.has_marker(base::FILE_TOO_LARGE_MARKER)) throw Error(i18n::text("pakiet odzyskiwania przekracza 16 KiB", "recovery kit exceeds 16 KiB"));
        throw Error(i18n::text("nie można odczytać pakietu odzyskiwania ", "cannot read recovery kit ") + base::shown_path(path), e);
    }
    try {
        // The text is already within MAX_KIT_BYTES here, which bounds the parser's work.
        return json::read_text<Kit>(text);
    } catch (const Error& e) {
        throw Error(i18n::text("nieprawidłowy pakiet odzyskiwania kelvorn", "invalid kelvorn recovery kit"), e);
    }
}

void write_kit(const fs::path& path, const Kit& kit) {
    // stat follows links: a link to an existing file or folder counts as taken.
    struct stat st {};
    // An early answer for the common case. Any stat failure, not just a missing file, goes on to
    // create_new_file, which makes the final decision.
    if (::stat(path.c_str(), &st) == 0) already_exists(path);
    const fs::path parent = path.parent_path();
    // A bare file name such as "kit.json" has an empty parent, and there is no folder to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        // Judged by the error code and not by the return value, which is also false when the
        // folder already exists.
        if (ec)
            throw Error(i18n::format("nie można utworzyć folderu `{}`: {}", "could not create the folder `{}`: {}", base::shown_path(parent),
                                    i18n::system_text(ec.value())));
    }
    try {
        base::create_new_file(path, kit_text(kit), 0600);
    } catch (const Error& e) {
        // Something appeared meanwhile, or a dangling link stands there.
        if (e.has_marker(base::FILE_EXISTS_MARKER)) already_exists(path);
        throw;
    }
}

}  // namespace kelvorn::recovery

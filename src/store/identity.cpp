/*
 * Reads and writes the public half of a device identity as ordinary JSON, and the secret half as
 * bytes put together by hand in a SecretBuffer. Both readers let json::read_record match members
 * against a rule table and then switch on the field's index, so a table's order and its case
 * numbers must change together. The member names spelled out in to_bytes must likewise stay equal
 * to those in SECRET_FIELDS, or from_bytes can no longer read what was written.
 */
#include "store/identity.hpp"

#include <array>
#include <string>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"
#include "json/uuid.hpp"

namespace kelvorn::store {

namespace {

constexpr std::array<json::FieldRule, 3> PUBLIC_FIELDS{{
    {"device", true, false},
    {"secret_id", true, false},
    {"has_authority", true, false},
}};
constexpr json::RecordShape PUBLIC_SHAPE{"struct PublicIdentity", PUBLIC_FIELDS};

constexpr std::array<json::FieldRule, 3> SECRET_FIELDS{{
    {"signing_secret", true, false},
    {"transport_secret", true, false},
    {"authority_secret", false, true},
}};
constexpr json::RecordShape SECRET_SHAPE{"struct IdentitySecrets", SECRET_FIELDS};

bool hex64(const base::SecretBuffer& s) noexcept {
    if (s.size() != 64) return false;
    for (std::uint8_t c : s.bytes()) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

PublicIdentity PublicIdentity::read(json::Input& in) {
    PublicIdentity p;
    json::read_record(in, PUBLIC_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: p.device = model::Device::read(in); break;
            case 1: p.secret_id = json::read_uuid(in); break;
            default: p.has_authority = in.read_bool(); break;
        }
    });
    return p;
}

void PublicIdentity::write(json::Writer& w) const {
    w.begin_object();
    w.key("device");
    device.write(w);
    w.key("secret_id");
    json::write_uuid(w, secret_id);
    w.key("has_authority");
    w.boolean(has_authority);
    w.end_object();
}

base::SecretBuffer IdentitySecrets::to_bytes() const {
    // These checks must come before the buffer is sized: the sum below counts 64 bytes for each
    // secret, and a longer one would be written past the end of out.
    if (!hex64(signing_secret) || !hex64(transport_secret) ||
        (authority_secret && !hex64(*authority_secret)))
        throw kelvorn::fault("secret key must be 64 hexadecimal characters");
    constexpr std::string_view a = "{\"signing_secret\":\"";
    constexpr std::string_view b = "\",\"transport_secret\":\"";
    constexpr std::string_view c = "\",\"authority_secret\":";
    // An authority secret takes 66 bytes, 64 digits and two quotes; without one the word null
    // takes 4. The last 1 is the closing brace. That makes 19 + 64 + 22 + 64 + 21 + 4 + 1 = 195
    // bytes without it and 257 with it.
    const std::size_t size = a.size() + 64 + b.size() + 64 + c.size() + (authority_secret ? 66 : 4) + 1;
    base::SecretBuffer out(size);
    std::size_t at = 0;
    // Copies without a bounds check, so the pieces put below must add up to exactly the size
    // computed above.
    auto put = [&](std::string_view s) {
        for (char ch : s) out.data()[at++] = static_cast<std::uint8_t>(ch);
    };
    put(a);
    put(signing_secret.view());
    put(b);
    put(transport_secret.view());
    put(c);
    if (authority_secret) {
        put("\"");
        put(authority_secret->view());
        put("\"");
    } else {
        put("null");
    }
    put("}");
    return out;
}

IdentitySecrets IdentitySecrets::from_bytes(const base::SecretBuffer& bytes) {
    IdentitySecrets s;
    json::StreamInput in(bytes.view());
    json::read_record(in, SECRET_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: s.signing_secret = json::read_secret(in); break;
            case 1: s.transport_secret = json::read_secret(in); break;
            default:
                // A written null leaves the optional empty, the same result as a missing member,
                // so what to_bytes writes without an authority secret reads back without one.
                if (in.take_null())
                    s.authority_secret.reset();
                else
                    s.authority_secret = json::read_secret(in);
                break;
        }
    });
    in.finish();
    return s;
}

}  // namespace kelvorn::store

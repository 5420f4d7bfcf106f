/*
 * Turns one WSJT-X datagram into a typed value: decode checks the length and the magic number,
 * then a Reader takes the fields off the front in wire order, so each read depends on the ones
 * before it and a short datagram throws.
 */
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx {

namespace {

[[noreturn]] void truncated() { throw kelvorn::fault("truncated WSJT-X message"); }

std::uint32_t big_endian(std::string_view bytes) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

}  // namespace

std::uint32_t Reader::u32() {
    if (rest_.size() < 4) truncated();
    const std::uint32_t v = big_endian(rest_);
    rest_.remove_prefix(4);
    return v;
}

std::string Reader::text() { return base::lossy_utf8(raw_text()); }

std::string Reader::raw_text() {
    const std::uint32_t length = u32();
    // A length of all ones marks a null string: no bytes follow it, and it reads as empty just as
    // length 0 does.
    if (length == 0xFFFFFFFFu) return {};
    if (length > rest_.size()) truncated();
    std::string bytes(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return bytes;
}

Datagram decode(std::string_view bytes) {
    if (bytes.size() < 4) truncated();
    if (big_endian(bytes) != MAGIC) throw kelvorn::fault("not a WSJT-X message");
    if (bytes.size() < 12) truncated();
    Reader reader(bytes.substr(4));
    (void)reader.u32();  // the schema: every schema carries these fields alike
    const std::uint32_t type = reader.u32();
    std::string id = reader.text();
    switch (type) {
        case 0: {
            (void)reader.u32();  // the highest schema the sender knows
            std::string version = reader.text();
            return Heartbeat{std::move(id), std::move(version)};
        }
        case 5: return QsoLogged{std::move(id)};
        // Kept raw: log_adif counts ill-formed UTF-8 itself, which it could not do once lossy_utf8
        // had replaced it.
        case 12: return LoggedAdif{std::move(id), reader.raw_text()};
        default: return Other{std::move(id)};
    }
}

}  // namespace kelvorn::wsjtx

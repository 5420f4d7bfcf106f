/*
 * Builds datagrams for the decoder tests by appending fields to a byte string. The Datagram
 * constructor writes the header, the chained calls add the body in call order, and bytes() hands
 * out the result. Nothing checks that the fields suit the type, so tests can also build incomplete
 * messages.
 */
#pragma once
// WSJT-X datagrams as the programs send them: QDataStream, big-endian, the
// magic, a schema number, the type, the id, then the type's fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx::test {

class Datagram {
public:
    explicit Datagram(std::uint32_t type, std::string_view id = "WSJT-X", std::uint32_t schema = 2) {
        u32(MAGIC);
        u32(schema);
        u32(type);
        text(id);
    }
    // Highest byte first: 12 becomes 00 00 00 0C. The shift must be signed, or the loop would not
    // end after 0.
    Datagram& u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes_ += static_cast<char>((v >> shift) & 0xFF);
        return *this;
    }
    // The length prefix counts bytes, not characters.
    Datagram& text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes_ += s;
        return *this;
    }
    // A null string is a length of all ones with no bytes after it, distinct from an empty one
    // with length 0.
    Datagram& null_text() { return u32(0xFFFFFFFFu); }
    Datagram& raw(std::string_view s) {
        bytes_ += s;
        return *this;
    }
    const std::string& bytes() const noexcept { return bytes_; }

private:
    std::string bytes_;
};

inline std::string heartbeat(std::string_view id, std::string_view version, std::uint32_t schema = 2) {
    return Datagram(0, id, schema).u32(3).text(version).text("abc123").bytes();
}
inline std::string logged(std::string_view adif, std::string_view id = "WSJT-X", std::uint32_t schema = 2) {
    return Datagram(12, id, schema).text(adif).bytes();
}

// One ADIF record as WSJT-X writes it after a contact.
inline std::string record(std::string_view call, std::string_view band = "20m", std::string_view mode = "FT8",
                          std::string_view time = "120000", std::string_view extra = "") {
    // Writes the value's byte count into the tag, as in <call:4>DL1A.
    auto field = [](std::string_view name, std::string_view value) {
        return "<" + std::string(name) + ":" + std::to_string(value.size()) + ">" + std::string(value) + " ";
    };
    std::string out = field("call", call) + field("gridsquare", "JO90") + field("mode", mode);
    // An empty band leaves the field out altogether.
    if (!band.empty()) out += field("band", band);
    out += field("qso_date", "20240501") + field("time_on", time) + field("rst_sent", "-10") +
           field("rst_rcvd", "-12");
    out += extra;
    return out + "<eor>";
}

}  // namespace kelvorn::wsjtx::test

/*
 * Carries the listener's settings to and from JSON, writes its live status as one JSON object, and
 * cleans text for that status. Reading hands each known field to a callback by its index, so the
 * field table and the switch in the reader have to agree. Both writers emit their keys in a fixed
 * order between opening and closing the object.
 */
#include <array>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx {

namespace {

// The position of a rule is the index the switch in Preferences::read acts on: 0 is enabled, 1 is
// port and the rest falls to multicast. Moving a rule means moving its case.
constexpr std::array<json::FieldRule, 3> PREFERENCES_FIELDS{{
    {"enabled", false, true},
    {"port", false, true},
    {"multicast", false, true},
}};
constexpr json::RecordShape PREFERENCES_SHAPE{"struct Preferences", PREFERENCES_FIELDS};

// The length of the UTF-8 sequence led by `lead` in a well-formed text.
std::size_t sequence_length(unsigned char lead) noexcept {
    // The tests rely on well-formed text: a stray continuation byte such as 0x80 would count as
    // the lead of two bytes.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

Preferences Preferences::read(json::Input& in) {
    Preferences p;
    json::read_record(in, PREFERENCES_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: p.enabled = in.read_bool(); break;
            // The bound makes the narrowing lossless: 65535 is accepted and 65536 is refused
            // before the cast.
            case 1: p.port = static_cast<std::uint16_t>(in.read_unsigned(UINT16_MAX, "u16")); break;
            default: in.read_string(p.multicast, "a string"); break;
        }
    });
    return p;
}

void Preferences::write(json::Writer& w) const {
    w.begin_object();
    w.key("enabled");
    w.boolean(enabled);
    w.key("port");
    w.u64(port);
    w.member("multicast", multicast);
    w.end_object();
}

void Status::write(json::Writer& w) const {
    auto text = [&](std::string_view key, const std::optional<std::string>& v) {
        w.key(key);
        v ? w.string(*v) : w.null();
    };
    w.begin_object();
    w.key("listening");
    w.boolean(listening);
    text("client", client);
    text("version", version);
    w.key("heard_at");
    heard_at ? w.i64(*heard_at) : w.null();
    w.key("logged");
    w.u64(logged);
    w.key("duplicates");
    w.u64(duplicates);
    text("last", last);
    text("error", error);
    w.key("skipped");
    w.u64(skipped);
    text("skipped_reason", skipped_reason);
    w.key("only_qso_logged");
    w.boolean(only_qso_logged);
    text("skipped_call", skipped_call);
    w.key("replaced");
    w.u64(replaced);
    w.end_object();
}

std::string shown(std::string_view raw) {
    const std::string text = base::lossy_utf8(raw);
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t n = std::min(sequence_length(lead), text.size() - i);
        std::string_view piece(text.data() + i, n);
        const bool c0 = lead < 0x20 || lead == 0x7F;
        // U+0080..U+009F are C2 80..C2 9F.
        const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (c0 || c1) piece = REPLACEMENT;
        // The limit counts output bytes, and a one-byte control grows to three as U+FFFD. With 127
        // bytes kept, a two-byte character would make 129, so the loop stops and no character is
        // split.
        if (out.size() + piece.size() > NAME_BYTES) break;
        out += piece;
        i += n;
    }
    return out;
}

}  // namespace kelvorn::wsjtx

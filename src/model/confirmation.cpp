/*
 * Holds the fixed table of confirmation channels and reads, writes and validates a confirmation
 * against it. Reading enforces the shape and the size limits only, so a record with an unknown
 * channel or a foreign field can be read; validate then looks the channel up and checks every
 * field against the names that channel owns. Writing does not validate, so a caller that needs a
 * valid record must call validate itself.
 */
#include "model/confirmation.hpp"

#include "base/error.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::model {

namespace {

// These are named arrays because a ConfirmationChannel holds only a span. Their static storage
// keeps the spans in CHANNELS valid for the whole run. No field name occurs under two channels.
constexpr std::string_view CARD_RCVD[] = {"QSL_RCVD", "QSLRDATE", "QSL_RCVD_VIA"};
constexpr std::string_view CARD_SENT[] = {"QSL_SENT", "QSLSDATE", "QSL_SENT_VIA"};
constexpr std::string_view LOTW_RCVD[] = {"LOTW_QSL_RCVD", "LOTW_QSLRDATE"};
constexpr std::string_view LOTW_SENT[] = {"LOTW_QSL_SENT", "LOTW_QSLSDATE"};
constexpr std::string_view EQSL_RCVD[] = {"EQSL_QSL_RCVD", "EQSL_QSLRDATE"};
constexpr std::string_view EQSL_SENT[] = {"EQSL_QSL_SENT", "EQSL_QSLSDATE"};
constexpr std::string_view QRZ_RCVD[] = {"APP_KELVORN_QRZ_QSL_RCVD", "APP_KELVORN_QRZ_QSLRDATE"};
constexpr std::string_view QRZ_SENT[] = {"QRZCOM_QSO_UPLOAD_STATUS", "QRZCOM_QSO_UPLOAD_DATE"};
constexpr std::string_view DCL_RCVD[] = {"DCL_QSL_RCVD", "DCL_QSLRDATE"};
constexpr std::string_view DCL_SENT[] = {"DCL_QSL_SENT", "DCL_QSLSDATE"};

// Keep the array size in step with the rows. With nine rows and a size of 10 the last entry would
// have an empty name, and a lookup of "" would find it.
constexpr std::array<ConfirmationChannel, 10> CHANNELS{{
    {"card_rcvd", CARD_RCVD, true},
    {"card_sent", CARD_SENT, true},
    {"lotw_rcvd", LOTW_RCVD, false},
    {"lotw_sent", LOTW_SENT, false},
    {"eqsl_rcvd", EQSL_RCVD, false},
    {"eqsl_sent", EQSL_SENT, false},
    {"qrz_rcvd", QRZ_RCVD, false},
    {"qrz_sent", QRZ_SENT, false},
    {"dcl_rcvd", DCL_RCVD, false},
    {"dcl_sent", DCL_SENT, false},
}};

// Confirmation::read stops at MAX_CHANNEL_FIELDS. A channel owning four fields would pass validate
// with all of them set, yet could not be read back, so the build fails first.
static_assert([] {
    for (const ConfirmationChannel& ch : CHANNELS)
        if (ch.fields.size() > MAX_CHANNEL_FIELDS) return false;
    return true;
}());

constexpr std::array<json::FieldRule, 4> CONFIRMATION_FIELDS{{
    {"channel", true, false},
    {"fields", true, false},
    {"replaces", false, true},
    {"matched", false, true},
}};
constexpr json::RecordShape CONFIRMATION_SHAPE{"struct Confirmation", CONFIRMATION_FIELDS};

// C0 controls, DEL and the C1 controls. A byte sequence that is not UTF-8 is no
// character at all and so no control either; readers have refused it already.
bool has_control(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // next_character moves pos forward, which is what ends the loop. The test needs whole
        // characters: "À" is the bytes C3 80, and its second byte alone would look like a C1
        // control.
        auto c = unicode::next_character(text, pos);
        if (c && (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f))) return true;
    }
    return false;
}

// Exactly 64 hex digits, the text of 32 bytes. Both letter cases pass and the text is not folded,
// so two spellings of one digest remain different strings.
bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

std::span<const ConfirmationChannel> confirmation_channels() noexcept { return CHANNELS; }

// The match is exact, so "CARD_RCVD" finds nothing. The pointer leads into the static table: it
// stays valid and must not be freed.
const ConfirmationChannel* find_confirmation_channel(std::string_view name) noexcept {
    for (const auto& c : CHANNELS)
        if (c.name == name) return &c;
    return nullptr;
}

Confirmation Confirmation::read(json::Input& in) {
    Confirmation c;
    json::read_record(in, CONFIRMATION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(c.channel, "a string"); break;
            case 1: read_text_map(in, c.fields, MAX_CHANNEL_FIELDS, INVALID_CONFIRMATION_FIELD); break;
            case 2:
                json::read_list_of_at_most(in, c.replaces, MAX_REPLACEMENTS, INVALID_REPLACEMENT,
                                           [&] { return in.read_string("a string"); });
                break;
            default:
                // An explicit null and a missing member both end as no match, and write leaves the
                // member out in either case.
                if (in.take_null()) c.matched.reset();
                else c.matched = in.read_string("a string");
                break;
        }
    });
    return c;
}

void Confirmation::write(json::Writer& w) const {
    w.begin_object();
    w.member("channel", channel);
    w.key("fields");
    w.begin_object();
    // The map iterates in byte order of the names, so the output does not depend on the order they
    // were read in: QSLRDATE comes before QSL_RCVD, as "R" sorts before "_".
    for (const auto& [name, value] : fields) w.member(name, value);
    w.end_object();
    if (!replaces.empty()) {
        w.key("replaces");
        w.begin_array();
        for (const auto& r : replaces) w.string(r);
        w.end_array();
    }
    if (matched) w.member("matched", *matched);
    w.end_object();
}

Confirmation Confirmation::from_text(std::string_view text) { return json::read_text<Confirmation>(text); }
Confirmation Confirmation::from_bytes(std::string_view bytes) { return json::read_bytes<Confirmation>(bytes); }
Confirmation Confirmation::from_content(const json::Value& content) {
    return json::read_content<Confirmation>(content);
}

void Confirmation::validate() const {
    const ConfirmationChannel* ch = find_confirmation_channel(channel);
    if (!ch) throw kelvorn::fault("unknown confirmation channel");
    // No count is needed: map keys are unique and each must belong to the channel, so at most the
    // channel's own fields can pass. An empty map skips the loop and is valid.
    for (const auto& [name, value] : fields) {
        bool owned = false;
        for (auto f : ch->fields) owned = owned || f == name;
        // trim serves only to detect a blank value; the value itself is kept as it stands. The
        // limit of 256 counts bytes, so 128 two-byte letters fill it.
        if (!owned || unicode::trim(value).empty() || value.size() > 256 || has_control(value))
            throw kelvorn::fault(std::string(INVALID_CONFIRMATION_FIELD));
    }
    if (replaces.size() > MAX_REPLACEMENTS) throw kelvorn::fault(std::string(INVALID_REPLACEMENT));
    for (const auto& r : replaces)
        if (!is_digest(r)) throw kelvorn::fault(std::string(INVALID_REPLACEMENT));
    // This limit also counts bytes. An empty text passes, as does no match at all.
    if (matched && (matched->size() > 160 || has_control(*matched))) throw kelvorn::fault("invalid confirmation match");
}

}  // namespace kelvorn::model

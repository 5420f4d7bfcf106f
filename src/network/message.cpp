/*
 * Turns a peer message into JSON tagged by "type" and back again. Decoding first tries one pass
 * over a text whose tag leads; if that gives nothing, the text is read afresh, an object in two
 * passes with its members kept as text ranges until the tag is known, an array in place. A
 * variant's index in Message is also its place among the tags, the shapes and the empty messages.
 * A field's place in its rule list is likewise the number its reader branches on, so a change of
 * order in one must be made in the others.
 */
#include "network/message.hpp"

#include <array>
#include <span>

#include "base/error.hpp"
#include "json/json.hpp"

namespace kelvorn::network {

namespace {

using json::FieldRule;

constexpr std::string_view EXPECTED = "internally tagged enum Message";
constexpr std::string_view TAG_EXPECTED = "variant identifier";

// In the order of Message's alternatives: `tag_of` indexes this list with the variant's index, and
// `read_tag` returns a position in it that then selects the shape and the empty message. "sync" is
// at 6, as message::Sync is in Message.
constexpr std::array<std::string_view, 12> TAGS{
    "pair_code_request", "pair_code_exchange", "pair_code_proof", "pair", "pair_request", "paired",
    "sync",              "inventory",          "delta",           "ack",  "revoked",      "error",
};

// Each rule holds the field's name, whether the object form requires it, and whether the
// positional form may end before it. The two flags are independent: here an object may leave out
// "address", but an array of tag, device and exchange is refused as too short.
constexpr FieldRule PAIR_CODE_REQUEST[] = {{"device", true, false}, {"exchange", true, false}, {"address", false, false}};
constexpr FieldRule PAIR_CODE_EXCHANGE[] = {{"exchange", true, false}, {"proof", true, false}};
constexpr FieldRule PAIR_CODE_PROOF[] = {{"proof", true, false}};
// Unlike in PAIR_CODE_REQUEST, "address" may be left off the end of the array too: tag, protocol,
// token and device alone are accepted, and the address stays empty.
constexpr FieldRule PAIR[] = {
    {"protocol", true, false}, {"token", true, false}, {"device", true, false}, {"address", false, true}};
constexpr FieldRule PAIR_REQUEST[] = {{"protocol", true, false}, {"device", true, false}, {"address", false, true}};
constexpr FieldRule PAIRED[] = {{"context", true, false}, {"grants", true, false}};
constexpr FieldRule SYNC[] = {{"protocol", true, false}, {"grant", true, false}, {"inventory", true, false}};
constexpr FieldRule INVENTORY[] = {{"metadata", true, false}, {"inventory", true, false}};
// An absent "more" keeps the false that message::Delta starts with, in the object and in the array
// form.
constexpr FieldRule DELTA[] = {{"bundle", true, false}, {"more", false, true}};
constexpr FieldRule ACK[] = {{"state_hash", true, false}};
constexpr FieldRule REVOKED[] = {{"revocation", true, false}};
constexpr FieldRule ERROR_FIELDS[] = {{"message", true, false}};

// What the readers need to know of one variant. The span points into one of the rule lists above,
// which have static storage, so a Shape owns nothing and can be copied freely.
struct Shape {
    std::span<const FieldRule> fields;
    std::string_view array_text;  // the expectation of a short positional form
};

// Indexed by tag, so the rows stand in the order of TAGS. The element counts in the texts are
// written by hand and leave out the tag; they have to follow any change to the rule lists.
constexpr std::array<Shape, 12> SHAPES{{
    {PAIR_CODE_REQUEST, "struct variant Message::PairCodeRequest with 3 elements"},
    {PAIR_CODE_EXCHANGE, "struct variant Message::PairCodeExchange with 2 elements"},
    {PAIR_CODE_PROOF, "struct variant Message::PairCodeProof with 1 element"},
    {PAIR, "struct variant Message::Pair with 4 elements"},
    {PAIR_REQUEST, "struct variant Message::PairRequest with 3 elements"},
    {PAIRED, "struct variant Message::Paired with 2 elements"},
    {SYNC, "struct variant Message::Sync with 3 elements"},
    {INVENTORY, "struct variant Message::Inventory with 2 elements"},
    {DELTA, "struct variant Message::Delta with 2 elements"},
    {ACK, "struct variant Message::Ack with 1 element"},
    {REVOKED, "struct variant Message::Revoked with 1 element"},
    {ERROR_FIELDS, "struct variant Message::Error with 1 element"},
}};

// Every field key of any variant. A member under another key is an unknown
// field whatever the tag turns out to be.
constexpr std::array<std::string_view, 16> KEYS{
    "device",   "exchange",  "address",  "proof",  "protocol", "token",      "context",    "grants",
    "grant",    "inventory", "metadata", "bundle", "more",     "state_hash", "revocation", "message",
};

// The result is used as a bit number in the 32-bit `seen_keys`, which bounds KEYS at 32 entries.
// "type" is not listed because `read_object` handles it before asking here.
int key_index(std::string_view key) {
    for (std::size_t i = 0; i < KEYS.size(); ++i)
        if (KEYS[i] == key) return static_cast<int>(i);
    return -1;
}

// ---- field readers ----------------------------------------------------------

std::vector<std::uint8_t> read_bytes(json::Input& in) {
    std::vector<std::uint8_t> out;
    // The bound of 255 given to the reader is what makes the narrowing cast below lossless. An
    // empty array gives an empty vector.
    in.begin_seq("a sequence");
    while (in.next_element()) out.push_back(static_cast<std::uint8_t>(in.read_unsigned(255, "u8")));
    in.end_seq();
    return out;
}

// Null and an absent member both end as no address. An empty string is still a present address,
// since the optional then holds a value.
std::optional<std::string> read_address(json::Input& in) {
    if (in.take_null()) return std::nullopt;
    return in.read_string("a string");
}

std::string read_text(json::Input& in) { return in.read_string("a string"); }

// The starting value decides what a field not given in the text reads as: no address, and false
// for `more`. The default branch stands for index 11; callers pass only what `read_tag` returned,
// which is below 12.
Message empty_of(std::size_t tag) {
    switch (tag) {
    case 0: return message::PairCodeRequest{};
    case 1: return message::PairCodeExchange{};
    case 2: return message::PairCodeProof{};
    case 3: return message::Pair{};
    case 4: return message::PairRequest{};
    case 5: return message::Paired{};
    case 6: return message::Sync{};
    case 7: return message::Inventory{};
    case 8: return message::Delta{};
    case 9: return message::Ack{};
    case 10: return message::Revoked{};
    default: return message::Error{};
    }
}

// Field `field` (its index in the variant's list) of `m` from the reader.
void read_field(Message& m, std::size_t field, json::Input& in) {
    // The numbers below are positions in the variant's rule list. The last field of each variant
    // is taken by a plain else, and variants with one field ignore the number, so callers must
    // pass an index below the size of that list.
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, message::PairCodeRequest>) {
                if (field == 0) v.device = model::Device::read(in);
                else if (field == 1) v.exchange = read_bytes(in);
                else v.address = read_address(in);
            } else if constexpr (std::is_same_v<T, message::PairCodeExchange>) {
                if (field == 0) v.exchange = read_bytes(in);
                else v.proof = read_bytes(in);
            } else if constexpr (std::is_same_v<T, message::PairCodeProof>) {
                v.proof = read_bytes(in);
            } else if constexpr (std::is_same_v<T, message::Pair>) {
                if (field == 0) v.protocol = read_text(in);
                else if (field == 1) v.token = read_text(in);
                else if (field == 2) v.device = model::Device::read(in);
                else v.address = read_address(in);
            } else if constexpr (std::is_same_v<T, message::PairRequest>) {
                if (field == 0) v.protocol = read_text(in);
                else if (field == 1) v.device = model::Device::read(in);
                else v.address = read_address(in);
            } else if constexpr (std::is_same_v<T, message::Paired>) {
                if (field == 0) v.context = model::Context::read(in);
                else v.grants = crypto::read_signed_list<model::Grant>(in);
            } else if constexpr (std::is_same_v<T, message::Sync>) {
                if (field == 0) v.protocol = read_text(in);
                else if (field == 1) v.grant = crypto::Signed<model::Grant>::read(in);
                else v.inventory = network::Inventory::read(in);
            } else if constexpr (std::is_same_v<T, message::Inventory>) {
                if (field == 0) v.metadata = store::Bundle::read_message(in);
                else v.inventory = network::Inventory::read(in);
            } else if constexpr (std::is_same_v<T, message::Delta>) {
                if (field == 0) v.bundle = store::Bundle::read_message(in);
                else v.more = in.read_bool();
            } else if constexpr (std::is_same_v<T, message::Ack>) {
                v.state_hash = read_text(in);
            } else if constexpr (std::is_same_v<T, message::Revoked>) {
                v.revocation = crypto::Signed<model::Revocation>::read(in);
            } else {
                v.message = read_text(in);
            }
        },
        m);
}

// Returns only an index valid for TAGS and SHAPES, so callers index with it unchecked; an unknown
// name leaves by exception, with the known tags in its text.
std::size_t read_tag(json::Input& in) {
    std::string tag;
    in.read_string(tag, TAG_EXPECTED);
    for (std::size_t i = 0; i < TAGS.size(); ++i)
        if (TAGS[i] == tag) return i;
    in.fail(json::msg::unknown_variant(tag, TAGS));
    return TAGS.size();  // not reached: fail throws
}

// Built only when an unknown field is refused, to list the names the variant does take. The views
// point at string literals and so outlive the vector.
std::vector<std::string_view> names_of(const Shape& shape) {
    std::vector<std::string_view> names;
    for (const FieldRule& f : shape.fields) names.push_back(f.name);
    return names;
}

// A member met before the variant was known: its key and where its value
// stands in the text.
struct Held {
    int key;  // index in KEYS, or -1 for the one foreign key kept
    // Offsets into the whole message text, `end` being one past the value's last character.
    std::size_t begin, end;
};

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// `text` must be the very text `in` reads, because offsets taken from `in` are used to cut it. The
// object has already been opened by the caller. For {"more":true,"type":"delta","bundle":…} the
// first pass holds "more" (key 12) and "bundle" (key 11) and finds tag 8; the second pass then
// reads them as fields 1 and 0.
Message read_object(json::StreamInput& in, std::string_view text) {
    // First pass: the tag, and the members as text ranges. Skipping checks the
    // syntax and the depth of every value and builds nothing. Only what can
    // decide the second pass is kept: once a member is foreign to every
    // variant, or a key comes a second time, the second pass fails at or
    // before that member, so later members need no place (the tag is still
    // looked for and every value still checked).
    std::optional<std::size_t> tag;
    // Never more than 17 entries: the 16 known keys once each, and the one member that closes the
    // list. A text with thousands of members therefore does not make it grow.
    std::vector<Held> held;
    std::string foreign;
    bool closed = false;
    // Numbered by KEYS, as the variant may not be known yet; `seen` in the second pass is numbered
    // by the variant's own fields.
    std::uint32_t seen_keys = 0;
    std::string key;
    while (in.next_key(key)) {
        if (key == "type") {
            // Refused on the spot, so a second "type" is reported ahead of any unknown or repeated
            // field that stood before it.
            if (tag) in.fail_record(json::msg::duplicate_field("type"));
            tag = read_tag(in);
            continue;
        }
        // Taken right after the key, so the range can still begin with blanks and the colon; they
        // are trimmed below.
        std::size_t begin = in.offset();
        in.skip_value();
        const std::size_t end = in.offset();
        if (closed) continue;
        // The value starts past the colon and the blanks around it.
        while (begin < end && (is_blank(text[begin]) || text[begin] == ':')) ++begin;
        const int k = key_index(key);
        // A field added to a rule list must be added to KEYS as well. Otherwise it counts as
        // foreign here, the members after it are dropped, and the second pass can report a
        // required one as missing though the text has it.
        if (k < 0) {
            foreign = key;
            closed = true;
        } else {
            const std::uint32_t bit = std::uint32_t{1} << k;
            if (seen_keys & bit) closed = true;
            seen_keys |= bit;
        }
        // The member that closed the list is held too: the second pass has to meet it to raise its
        // error.
        held.push_back(Held{k, begin, end});
    }
    // Comes after all members have been walked, so a syntax error anywhere among them is reported
    // before a missing tag.
    if (!tag) in.fail_record(json::msg::missing_field("type"));
    in.end_map();

    // Second pass: each kept member through its field's own reader.
    const Shape& shape = SHAPES[*tag];
    Message m = empty_of(*tag);
    std::uint32_t seen = 0;
    for (const Held& h : held) {
        const std::string_view name = h.key < 0 ? std::string_view(foreign) : KEYS[static_cast<std::size_t>(h.key)];
        std::size_t field = 0;
        while (field < shape.fields.size() && shape.fields[field].name != name) ++field;
        // Also catches keys that belong to other variants only: "token" in an "ack" is in KEYS but
        // not in that shape, so it is refused here. It precedes the repeat check because `field`
        // is a usable bit number only when the name was found.
        if (field == shape.fields.size()) in.fail(json::msg::unknown_field(name, names_of(shape)));
        const std::uint32_t bit = std::uint32_t{1} << field;
        if (seen & bit) in.fail(json::msg::duplicate_field(name));
        seen |= bit;
        // A reader of its own for each value, limited to the value's characters. `finish` then
        // makes sure the field's reader used up all of them.
        json::StreamInput value(text.substr(h.begin, h.end - h.begin));
        read_field(m, field, value);
        value.finish();
    }
    // Checked last and in rule order: when several required fields are absent, the first in the
    // list is named, whatever the order of the members.
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (shape.fields[i].required && !(seen & (std::uint32_t{1} << i)))
            in.fail(json::msg::missing_field(shape.fields[i].name));
    return m;
}

// The form this side writes: the tag first, then members each read in place
// by its field's reader, in one pass over the text. None for anything else (a
// member before the tag, an unknown, repeated or missing member, or a value
// its reader refuses): the two-pass reader then takes the text from its
// start, so that what is accepted and every refusal, its text and its place,
// stay exactly the two-pass reader's. Reading in place accepts what the two
// passes accept: the same readers meet the same values at the same depth,
// and every byte is still checked as JSON.
std::optional<Message> read_tag_first(std::string_view text) {
    // A reader of its own, so giving up at any point leaves nothing behind for `decode_message` to
    // undo.
    json::StreamInput in(text);
    try {
        std::string key;
        // The order of the tests matters: a key may be asked for only once the text is known to be
        // an object. An empty object has no first key and ends here too.
        if (in.begin_struct(EXPECTED) != json::Input::Form::object || !in.next_key(key) || key != "type")
            return std::nullopt;
        const std::size_t tag = read_tag(in);
        const Shape& shape = SHAPES[tag];
        Message m = empty_of(tag);
        std::uint32_t seen = 0;
        while (in.next_key(key)) {
            std::size_t field = 0;
            while (field < shape.fields.size() && shape.fields[field].name != key) ++field;
            // When the name was not found, `field` equals the number of fields, at most 4, so the
            // shift is still defined; the bit is not used in that case.
            const std::uint32_t bit = std::uint32_t{1} << field;
            if (field == shape.fields.size() || (seen & bit)) return std::nullopt;
            seen |= bit;
            read_field(m, field, in);
        }
        in.end_map();
        for (std::size_t i = 0; i < shape.fields.size(); ++i)
            if (shape.fields[i].required && !(seen & (std::uint32_t{1} << i))) return std::nullopt;
        in.finish();
        return m;
    } catch (const Error&) {
        // `Error` is the base error type here, as message::Error lives in a nested namespace.
        // Exceptions of other types, such as std::bad_alloc, pass through to the caller.
        return std::nullopt;
    }
}

Message read_array(json::StreamInput& in) {
    // The tag comes first, so the fields are read in place.
    if (!in.next_element()) in.fail_record(json::msg::missing_field("type"));
    const std::size_t tag = read_tag(in);
    const Shape& shape = SHAPES[tag];
    const std::size_t n = shape.fields.size();
    Message m = empty_of(tag);
    // Counts fields without the tag. The loop tests it before asking for an element, so that an
    // element past the last field is left for the count of extras below.
    std::size_t given = 0;
    while (given < n && in.next_element()) read_field(m, given++, in);
    // Each field not given must allow it. A "pair" array with two fields stops at index 2, the
    // device, and reports length 2 against 4 elements; with three, only the address is missing and
    // the message stands.
    for (std::size_t i = given; i < n; ++i)
        if (!shape.fields[i].positional_default) in.fail_record(json::msg::invalid_length(given, shape.array_text));
    // With fewer than n fields the loop above stopped because the array had ended, so only a full
    // set can be followed by extras.
    if (given == n) {
        std::size_t extra = 0;
        while (in.next_element()) {
            in.skip_value();
            ++extra;
        }
        // All extras are counted first so that the error gives the real length: an "ack" array
        // with three values after its tag has n = 1 and extra = 2 and is reported as 3.
        if (extra) in.fail_record(json::msg::invalid_length(n + extra, json::msg::elements_in_sequence(n)));
    }
    in.end_seq();
    return m;
}

// ---- writing ----------------------------------------------------------------

void write_bytes(json::Writer& w, std::string_view key, const std::vector<std::uint8_t>& bytes) {
    w.key(key);
    w.begin_array();
    for (std::uint8_t b : bytes) w.u64(b);
    w.end_array();
}

void write_address(json::Writer& w, const std::optional<std::string>& address) {
    w.key("address");
    address ? w.string(*address) : w.null();
}

// Writes members only; the caller opens and closes the object. The names and their order repeat
// the rule lists, and a name that differs would make this side's own messages unreadable to
// `decode_message`.
void write_fields(json::Writer& w, const Message& m) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, message::PairCodeRequest>) {
                w.key("device");
                v.device.write(w);
                write_bytes(w, "exchange", v.exchange);
                write_address(w, v.address);
            } else if constexpr (std::is_same_v<T, message::PairCodeExchange>) {
                write_bytes(w, "exchange", v.exchange);
                write_bytes(w, "proof", v.proof);
            } else if constexpr (std::is_same_v<T, message::PairCodeProof>) {
                write_bytes(w, "proof", v.proof);
            } else if constexpr (std::is_same_v<T, message::Pair>) {
                w.member("protocol", v.protocol);
                w.member("token", v.token);
                w.key("device");
                v.device.write(w);
                write_address(w, v.address);
            } else if constexpr (std::is_same_v<T, message::PairRequest>) {
                w.member("protocol", v.protocol);
                w.key("device");
                v.device.write(w);
                write_address(w, v.address);
            } else if constexpr (std::is_same_v<T, message::Paired>) {
                w.key("context");
                v.context.write(w);
                w.key("grants");
                w.begin_array();
                for (const auto& g : v.grants) g.write(w);
                w.end_array();
            } else if constexpr (std::is_same_v<T, message::Sync>) {
                w.member("protocol", v.protocol);
                w.key("grant");
                v.grant.write(w);
                w.key("inventory");
                v.inventory.write(w);
            } else if constexpr (std::is_same_v<T, message::Inventory>) {
                w.key("metadata");
                v.metadata.write(w);
                w.key("inventory");
                v.inventory.write(w);
            } else if constexpr (std::is_same_v<T, message::Delta>) {
                w.key("bundle");
                v.bundle.write(w);
                w.key("more");
                w.boolean(v.more);
            } else if constexpr (std::is_same_v<T, message::Ack>) {
                w.member("state_hash", v.state_hash);
            } else if constexpr (std::is_same_v<T, message::Revoked>) {
                w.key("revocation");
                v.revocation.write(w);
            } else {
                w.member("message", v.message);
            }
        },
        m);
}

}  // namespace

std::string_view tag_of(const Message& message) { return TAGS[message.index()]; }

// Allocates a new string on each call; `encode_message_into` does the work.
std::string encode_message(const Message& message) {
    std::string text;
    encode_message_into(message, text);
    return text;
}

void encode_message_into(const Message& message, std::string& out) {
    // The former contents are gone from here on, even if a record's writer then throws.
    out.clear();
    json::CompactWriter w(out);
    w.begin_object();
    // Written before the fields, which is what lets `read_tag_first` decode the text in one pass.
    w.member("type", tag_of(message));
    write_fields(w, message);
    w.end_object();
}

// Stops at the first "type" and leaves the rest of the text unchecked, so a result does not
// promise that decoding works: {"type":"ack"} gives 9 here, while `decode_message` refuses it for
// its missing "state_hash".
std::optional<std::size_t> peek_tag(std::string_view bytes) {
    json::StreamInput in(bytes);
    try {
        if (in.begin_struct(EXPECTED) == json::Input::Form::array) {
            if (!in.next_element()) return std::nullopt;
            return read_tag(in);
        }
        std::string key;
        while (in.next_key(key)) {
            if (key == "type") return read_tag(in);
            in.skip_value();
        }
    } catch (const Error&) {
    }
    return std::nullopt;
}

Message decode_message(std::string_view bytes) {
    // An empty result is not yet a refusal: arrays, objects with a later tag and faulty texts all
    // go on to the readers below, which start again from the first byte.
    if (std::optional<Message> m = read_tag_first(bytes)) return std::move(*m);
    json::StreamInput in(bytes);
    Message m = in.begin_struct(EXPECTED) == json::Input::Form::object ? read_object(in, bytes) : read_array(in);
    in.finish();
    return m;
}

}  // namespace kelvorn::network

// Links to other stations' identities: the signed record a device makes and the
// unsigned row the views list.
#include "base/error.hpp"
#include "claim/claim.hpp"
#include "claim/records.hpp"
#include "json/uuid.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::claim {

namespace {

// Row positions are the case numbers in PeerLinkRecord::read, whose default case takes the last
// row, linked_at. A field added here needs its own case there.
constexpr json::FieldRule LINK_FIELDS[] = {{"format", true, false},
                                           {"collection", true, false},
                                           {"identity", true, false},
                                           {"label", true, false},
                                           {"linked_at", true, false}};
constexpr json::RecordShape LINK_SHAPE{"struct PeerLinkRecord", LINK_FIELDS};

// Without format and collection the indices shift: identity is 0 here but 2 in LINK_FIELDS, so the
// two switches are not interchangeable.
constexpr json::FieldRule PEER_LINK_FIELDS[] = {
    {"identity", true, false}, {"label", true, false}, {"linked_at", true, false}};
constexpr json::RecordShape PEER_LINK_SHAPE{"struct PeerLink", PEER_LINK_FIELDS};

void read_text(json::Input& in, std::string& out) { in.read_string(out, "a string"); }

}  // namespace

// Fills the fields without judging their content; the format, key, label and time rules are
// applied by validate, which is a separate call.
PeerLinkRecord PeerLinkRecord::read(json::Input& in) {
    PeerLinkRecord r;
    json::read_record(in, LINK_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: read_text(in, r.format); break;
            case 1: r.collection = json::read_uuid(in); break;
            case 2: read_text(in, r.identity); break;
            case 3: read_text(in, r.label); break;
            default: read_text(in, r.linked_at); break;
        }
    });
    return r;
}

void PeerLinkRecord::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    json::write_uuid_member(w, "collection", collection);
    w.member("identity", identity);
    w.member("label", label);
    w.member("linked_at", linked_at);
    w.end_object();
}

PeerLinkRecord PeerLinkRecord::from_text(std::string_view text) { return json::read_text<PeerLinkRecord>(text); }
PeerLinkRecord PeerLinkRecord::from_bytes(std::string_view bytes) { return json::read_bytes<PeerLinkRecord>(bytes); }
PeerLinkRecord PeerLinkRecord::from_content(const json::Value& content) {
    return json::read_content<PeerLinkRecord>(content);
}

// Checks run in a fixed order and the first failure is thrown: format, identity key, label length,
// time stamp. An empty label passes.
void PeerLinkRecord::validate() const {
    if (format != LINK_FORMAT) throw kelvorn::fault("unsupported link format");
    // The parsed key is discarded, since the call is made for its exception. The catch rewraps it
    // so that the message names the correspondent's identity and still carries the original error.
    try {
        (void)crypto::public_key(identity);
    } catch (const Error& e) {
        throw Error(i18n::text("nieprawidłowy klucz tożsamości korespondenta", "invalid peer identity key"), e);
    }
    // The limit counts bytes, not letters: in UTF-8 a label of 32 letters "ą" takes 64 bytes and
    // passes, while 33 of them take 66 and are refused.
    if (label.size() > 64) throw Error(i18n::text("etykieta jest za długa", "label too long"));
    (void)check_utc(linked_at);
}

// Reads the unsigned row, which has no validate of its own here, so the texts are returned as they
// came.
PeerLink PeerLink::read(json::Input& in) {
    PeerLink l;
    json::read_record(in, PEER_LINK_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: read_text(in, l.identity); break;
            case 1: read_text(in, l.label); break;
            default: read_text(in, l.linked_at); break;
        }
    });
    return l;
}

void PeerLink::write(json::Writer& w) const {
    w.begin_object();
    w.member("identity", identity);
    w.member("label", label);
    w.member("linked_at", linked_at);
    w.end_object();
}

PeerLink PeerLink::from_text(std::string_view text) { return json::read_text<PeerLink>(text); }

}  // namespace kelvorn::claim

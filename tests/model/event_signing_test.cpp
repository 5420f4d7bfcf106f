// Signing log events: the stored text is the canonical envelope built from the
// bytes that were signed, it reads back and verifies through every writer, and no
// change to what was signed survives verification.
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "event_support.hpp"

namespace kelvorn::model::testing {
namespace {

using namespace events;

// RFC 8032 section 7.1, TEST 1: a published key pair.
constexpr std::string_view SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Another key, to sign with where the envelope must name someone else.
constexpr std::string_view OTHER_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

const crypto::Signer& signer() {
    static const crypto::Signer s = crypto::Signer::from_secret(SEED);
    return s;
}

bool verifies(const SignedEvent& s, std::string_view key = PUBLIC, std::string_view tag = crypto::tag::event) {
    return error_of([&] { s.verify(key, tag); }).empty();
}

std::vector<Event> sample_events() { return {first_event(), put_event(), purge_event(), confirm_event()}; }

TEST(EventSigning, SameEventSameSignatureAndText) {
    for (const Event& e : sample_events()) {
        const SignedEventText a = sign_event(signer(), e);
        const SignedEventText b = sign_event(signer(), e);
        EXPECT_EQ(a.envelope.signature, b.envelope.signature);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.envelope.body, e);
        EXPECT_EQ(a.envelope.signer, PUBLIC);
    }
}

TEST(EventSigning, TextIsTheCanonicalEnvelopeAroundTheSignedBytes) {
    for (const Event& e : sample_events()) {
        const SignedEventText s = sign_event(signer(), e);
        const std::string body = json::canonical(e);
        ASSERT_EQ(s.envelope.signature.size(), 128u);
        EXPECT_EQ(s.envelope.signature.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(s.text, "{\"body\":" + body + ",\"signature\":\"" + s.envelope.signature + "\",\"signer\":\"" +
                              std::string(PUBLIC) + "\"}");
        EXPECT_EQ(s.text, json::canonical(s.envelope));
        // The signature covers tag, zero byte and exactly these body bytes.
        std::string message(crypto::tag::event);
        message.push_back('\0');
        message += body;
        EXPECT_EQ(signer().sign_message(message), s.envelope.signature);
    }
}

TEST(EventSigning, DigestIsTheHashOfTheStoredText) {
    for (const Event& e : sample_events()) {
        const SignedEventText s = sign_event(signer(), e);
        EXPECT_EQ(crypto::hash_bytes(s.text), crypto::digest(s.envelope));
        EXPECT_EQ(event_digest(s.envelope), crypto::hash_bytes(s.text));
        EXPECT_EQ(event_digest(signed_event_from_text(s.text)), event_digest(s.envelope));
    }
}

// Every road an event travels: the stored text, a bundle's compact bytes, the
// buffered content of a peer message, the front end's value.
TEST(EventSigning, VerifiesAfterEveryRoundTrip) {
    for (const Event& e : sample_events()) {
        const SignedEventText s = sign_event(signer(), e);
        const std::vector<SignedEvent> back = {
            signed_event_from_text(s.text),
            signed_event_from_bytes(json::compact(s.envelope)),
            signed_event_from_content(json::parse(json::compact(s.envelope))),
            signed_event_from_text(json::to_text(json::to_value(s.envelope))),
            signed_events_from_bytes("[" + json::compact(s.envelope) + "]").at(0),
        };
        for (const SignedEvent& b : back) {
            EXPECT_EQ(b, s.envelope);
            EXPECT_TRUE(verifies(b));
        }
    }
}

TEST(EventSigning, RefusedUnderAnotherTagKeyOrMessage) {
    const SignedEventText s = sign_event(signer(), put_event());
    EXPECT_TRUE(verifies(s.envelope));
    EXPECT_FALSE(verifies(s.envelope, PUBLIC, "kelvorn/event/2"));
    EXPECT_FALSE(verifies(s.envelope, PUBLIC, crypto::tag::grant));
    EXPECT_EQ(error_of([&] { s.envelope.verify(crypto::public_of(OTHER_SEED), crypto::tag::event); }),
              "unexpected signing key");

    // Signed under another tag: refused under the event tag.
    const SignedEventText other_tag = signer().sign(put_event(), crypto::tag::setting);
    EXPECT_TRUE(verifies(other_tag.envelope, PUBLIC, crypto::tag::setting));
    EXPECT_FALSE(verifies(other_tag.envelope));

    // Signed without the zero byte between tag and body.
    SignedEvent no_zero = s.envelope;
    no_zero.signature = signer().sign_message(std::string(crypto::tag::event) + json::canonical(put_event()));
    EXPECT_FALSE(verifies(no_zero));
}

// A change of any field, at any depth, after signing.
TEST(EventSigning, AnyFieldChangedAfterSigningIsRefused) {
    const std::vector<std::pair<const char*, std::function<void(Event&)>>> edits = {
        {"format", [](Event& e) { e.format = "kelvorn.event/2"; }},
        {"event_id", [](Event& e) { e.event_id = uuid_of(EU4); }},
        {"collection_id", [](Event& e) { e.collection_id = uuid_of(EU4); }},
        {"device_id", [](Event& e) { e.device_id = uuid_of(EU4); }},
        {"sequence", [](Event& e) { e.sequence += 1; }},
        {"timestamp", [](Event& e) { e.timestamp = "2025-05-01T12:34:57Z"; }},
        {"entity_id", [](Event& e) { e.entity_id = uuid_of(EU1); }},
        {"event_type", [](Event& e) { e.event_type = EventType::conflict_resolved; }},
        {"payload_kind", [](Event& e) { e.payload = Change::restore(*e.payload.qso()); }},
        {"payload_call", [](Event& e) { e.payload.qso()->call = "DL2XYY"; }},
        {"payload_end_utc_absent", [](Event& e) { e.payload.qso()->end_utc.reset(); }},
        {"payload_reference_side",
         [](Event& e) {
             std::vector<Reference> refs(e.payload.qso()->references);
             refs[1].side = Side::local;
             e.payload.qso()->references = refs;
         }},
        {"payload_reference_order",
         [](Event& e) {
             std::vector<Reference> refs(e.payload.qso()->references);
             std::swap(refs[0], refs[1]);
             e.payload.qso()->references = refs;
         }},
        {"payload_extra_field", [](Event& e) { e.payload.qso()->fields["QSL_RCVD"] = "N"; }},
        {"payload_extra_field_added", [](Event& e) { e.payload.qso()->fields["EQSL_AG"] = "Y"; }},
        {"previous_absent", [](Event& e) { e.previous_event_hash.reset(); }},
        {"previous_letter_case", [](Event& e) { (*e.previous_event_hash)[1] = 'F'; }},
        {"parents_added", [](Event& e) { e.parents.push_back(EH1); }},
        {"parents_cleared", [](Event& e) { e.parents.clear(); }},
    };
    const SignedEventText s = sign_event(signer(), put_event());
    for (const auto& [name, edit] : edits) {
        SignedEvent changed = s.envelope;
        edit(changed.body);
        ASSERT_NE(changed.body, s.envelope.body) << name;
        EXPECT_FALSE(verifies(changed)) << name;
    }
}

TEST(EventSigning, ChangedPurgeOrConfirmContentIsRefused) {
    const SignedEventText purge = sign_event(signer(), purge_event());
    const std::vector<std::function<void(Event&)>> purge_edits = {
        [](Event& e) { e.payload.erased()->at(0).sequence += 1; },
        [](Event& e) { e.payload.erased()->at(1).kind = ErasedKind::restore; },
        [](Event& e) { e.payload.erased()->at(0).parents.clear(); },
        [](Event& e) { std::swap(e.payload.erased()->at(0), e.payload.erased()->at(1)); },
        [](Event& e) { e.payload.erased()->pop_back(); },
    };
    for (std::size_t i = 0; i < purge_edits.size(); ++i) {
        SignedEvent changed = purge.envelope;
        purge_edits[i](changed.body);
        EXPECT_FALSE(verifies(changed)) << "purge edit " << i;
    }
    const SignedEventText confirm = sign_event(signer(), confirm_event());
    const std::vector<std::function<void(Event&)>> confirm_edits = {
        [](Event& e) { e.payload.confirmation()->channel = "lotw_sent"; },
        [](Event& e) { e.payload.confirmation()->fields["LOTW_QSLRDATE"] = "20250502"; },
        [](Event& e) { e.payload.confirmation()->replaces.clear(); },
        [](Event& e) { e.payload.confirmation()->matched.reset(); },
        [](Event& e) { e.payload.confirmation()->matched = ""; },
    };
    for (std::size_t i = 0; i < confirm_edits.size(); ++i) {
        SignedEvent changed = confirm.envelope;
        confirm_edits[i](changed.body);
        EXPECT_FALSE(verifies(changed)) << "confirm edit " << i;
    }
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// One byte of the stored text changed, at every place and in several ways. A text
// that still reads verifies exactly when it holds the same record: the same
// canonical body (a UUID's letter case is no change of the event), the same
// signer text, and the same signature bytes (whose hex may be in either case).
TEST(EventSigning, OneByteChangedInTheStoredText) {
    for (const Event& e : sample_events()) {
        const SignedEventText s = sign_event(signer(), e);
        const std::string body = json::canonical(s.envelope.body);
        std::size_t read_back = 0, refused_by_check = 0, same_record = 0;
        for (std::size_t at = 0; at < s.text.size(); ++at) {
            const char original = s.text[at];
            for (char replacement : {char(original ^ 0x01), char(original ^ 0x20), '0'}) {
                if (replacement == original) continue;
                std::string mutated = s.text;
                mutated[at] = replacement;
                SignedEvent got;
                try {
                    got = signed_event_from_text(mutated);
                } catch (const Error&) {
                    continue;
                }
                ++read_back;
                const bool same = json::canonical(got.body) == body && got.signer == s.envelope.signer &&
                                  lower(got.signature) == s.envelope.signature;
                EXPECT_EQ(verifies(got), same) << "byte " << at << " of " << mutated;
                ++(same ? same_record : refused_by_check);
            }
        }
        // The check, not the reader, refused most of them.
        EXPECT_GT(refused_by_check, s.text.size());
        // UUID and signature letters in capitals are the same record.
        EXPECT_GT(same_record, 0u);
    }
}

// A body whose canonical form cannot be produced: its object is never closed.
struct Unwritable {
    static Unwritable read(json::Input& in) {
        in.skip_value();
        return {};
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.key("open");
        w.boolean(true);
    }
};

TEST(EventSigning, CanonicalFailureIsPassedOnUnchanged) {
    const std::string want = error_of([] { json::canonical(Unwritable{}); });
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(error_of([] { signer().sign(Unwritable{}, crypto::tag::event); }), want);
}

}  // namespace
}  // namespace kelvorn::model::testing

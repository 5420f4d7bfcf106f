// Messages built to cost their decoder many times their text, of 8 MiB each:
// a shape one contact may not hold is refused at the message reader with the
// validation's own text, a valid one decodes to less than twice its text, and
// as the first message of a real session every
// shape is refused before its body is read, the heap's peak under twice the
// text.
#include <gtest/gtest.h>

#include "network/message.hpp"
#include "../support/heap_peak.hpp"
#include "../support/hostile_messages.hpp"
#include "sync_support.hpp"

namespace kelvorn::network::sync_test {
namespace {

using heap_peak::peak_of;

// The shapes one contact cannot hold are refused as the contact's validation
// refuses them, before the reader holds more than a valid contact.
TEST(HostileShapes, OverAContactsLimitsAreRefusedWithTheValidationsTextHoldingLittle) {
    for (const hostile::Shape& shape : hostile::shapes()) {
        if (shape.refusal.empty()) continue;
        SCOPED_TRACE(shape.name);
        ASSERT_GT(shape.text.size(), hostile::MESSAGE_SIZE - 4096);
        std::string outcome;
        const long long used = peak_of([&] {
            try {
                (void)decode_message(shape.text);
            } catch (const Error& e) {
                outcome = e.message();
            }
        });
        EXPECT_NE(outcome.find(shape.refusal), std::string::npos) << outcome;
        EXPECT_LT(used, static_cast<long long>(shape.text.size() / 8)) << outcome;
    }
}

// What a valid delta may hold, an authenticated peer may send: it decodes,
// and the decoder's peak stays under twice the text (three times for
// confirmations of 16 replacements), each record costing about its own text
// (an event's many parents, references or extra fields too) and each list
// growing once.
TEST(HostileShapes, ValidShapesDecodeHoldingUnderTwiceTheirText) {
    for (const hostile::Shape& shape : hostile::shapes()) {
        if (!shape.refusal.empty()) continue;
        SCOPED_TRACE(shape.name);
        ASSERT_GT(shape.text.size(), hostile::MESSAGE_SIZE - 4096);
        std::size_t records = 0;
        const long long used = peak_of([&] {
            const Message m = decode_message(shape.text);
            const store::Bundle& b = std::get<message::Delta>(m).bundle;
            records = b.grants.size() + b.revocations.size() + b.events.size() + b.packs.size() + b.links.size() +
                      b.presets.size() + b.settings.size() + b.routes.size() + b.claims.size() +
                      b.peer_claims.size() + b.proofs.size();
        });
        EXPECT_GT(records, shape.text.size() / 4096);
        EXPECT_LT(used, static_cast<long long>(shape.most * static_cast<double>(shape.text.size())))
            << records << " records";
    }
}

// Any peer past the handshake may send them first: each is refused as the
// first message before its body is read, and the server holds its text and
// little more.
TEST_F(SyncTest, AHostileFirstMessageIsRefusedBeforeItsBodyIsRead) {
    const std::string secret(b_->identity().transport_secret.view());
    std::vector<hostile::Shape> shapes = hostile::shapes();
    // The tag after the body: found all the same without reading it.
    std::string tag_last = shapes.front().text;
    tag_last.replace(0, std::string_view(R"({"type":"delta",)").size(), "{");
    tag_last.insert(tag_last.size() - 1, R"(,"type":"delta")");
    shapes.push_back({"the fields map before its tag", tag_last, ""});
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(shapes[i].name);
        ASSERT_LE(shapes[i].text.size(), Channel::MAX_MESSAGE);
        Channel ch = raw_client(secret, server().address());
        std::string refused;
        const long long used = peak_of([&] {
            ch.send_text(shapes[i].text);
            refused = message_of([&] { (void)ch.recv(); });
            server().wait_results(i + 1);
        });
        EXPECT_EQ(refused, "peer: " + std::string(REQUEST_REJECTED));
        EXPECT_EQ(server().wait_results(i + 1).back(), "unexpected initial request");
        EXPECT_LT(used, static_cast<long long>(2 * shapes[i].text.size()));
    }
}

}  // namespace
}  // namespace kelvorn::network::sync_test

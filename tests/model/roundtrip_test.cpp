// Whatever a writer produces, every reader gives back the same contact.
#include <gtest/gtest.h>

#include "generator.hpp"
#include "support.hpp"

namespace kelvorn::model::testing {
namespace {

struct TextRecorder final : json::ByteSink {
    std::string bytes;
    void write(std::string_view b) override { bytes += b; }
};

TEST(QsoRoundTrip, EveryWriterReadsBackThroughEveryReader) {
    Generator gen(20240501);
    for (int i = 0; i < 400; ++i) {
        // The first 100 rounds pass 0 and the other 300 pass 40, so both settings of the generator
        // are covered in one run.
        const Qso q = gen.qso(i < 100 ? 0 : 40);
        const std::string compact = json::compact(q);
        const std::string canonical = json::canonical(q);
        // The compact text in the trace is enough to rebuild the failing contact by hand.
        SCOPED_TRACE(compact);

        EXPECT_EQ(json::read_text<Qso>(compact), q);
        EXPECT_EQ(json::read_text<Qso>(canonical), q);
        EXPECT_EQ(json::read_bytes<Qso>(compact), q);
        EXPECT_EQ(json::read_bytes<Qso>(canonical), q);
        EXPECT_EQ(json::read_content<Qso>(json::parse(compact)), q);
        // Takes the tree straight from the contact, where the line above gets it by parsing text.
        EXPECT_EQ(json::read_content<Qso>(json::to_value(q)), q);
        EXPECT_EQ(json::read_text<Qso>(json::pretty(q)), q);

        // Same members in both texts; only their order differs.
        EXPECT_EQ(json::normalized(json::parse(compact)), json::normalized(json::parse(canonical)));
        // Canonical bytes must depend on the contact alone, not on the member order it was read
        // from.
        EXPECT_EQ(json::canonical(json::read_text<Qso>(compact)), canonical);

        TextRecorder r;
        json::write_to(q, r);
        EXPECT_EQ(r.bytes, compact);
        // Expectations do not end the test, so without this one fault could repeat its output for
        // up to 400 contacts.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace kelvorn::model::testing

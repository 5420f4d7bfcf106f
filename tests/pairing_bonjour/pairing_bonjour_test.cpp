// What an advertisement publishes, worked out without a responder: the name
// cut, the names and TXT entries, and the failure poll over the event queue.
// The responder itself is tested in a network namespace (netns/).
#include <gtest/gtest.h>

#include "pairing_bonjour/pairing_bonjour.hpp"

namespace kelvorn::pairing_bonjour {
namespace {

TEST(PairingBonjour, TheNameIsCutAtACharacterBoundaryWithin240Bytes) {
    struct Case {
        std::string name;
        std::string published;
    };
    const std::string a240(240, 'a');
    const Case cases[] = {
        {a240, a240},
        {std::string(241, 'a'), a240},
        {std::string(239, 'a') + "ą", std::string(239, 'a')},
        {std::string(238, 'a') + "ą", std::string(238, 'a') + "ą"},
        {std::string(238, 'a') + "€", std::string(238, 'a')},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_name(c.name), c.published) << c.name.size();
}

TEST(PairingBonjour, TheDescriptionNamesTheDeviceItsHostAndEntries) {
    const base::Uuid id = base::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
    const Description d = describe(id, "Stacja", 7355);
    EXPECT_EQ(d.instance, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(d.host_name, "kelvorn-67e55044-10b1-426f-9247-bb680e5fe0c8.local.");
    EXPECT_EQ(d.full_name, "67e55044-10b1-426f-9247-bb680e5fe0c8._kelvorn-pair._tcp.local.");
    EXPECT_EQ(d.port, 7355);
    EXPECT_EQ(d.txt, (std::vector<std::string>{"v=1", "name=Stacja"}));
    EXPECT_EQ(describe(id, "", 1).txt.back(), "name=");
}

TEST(PairingBonjour, TheFailurePollTakesEventsUpToTheFirstError) {
    Events events;
    EXPECT_FALSE(events.take_error());
    events.push(Event::running);
    events.push(Event::error);
    events.push(Event::established);
    EXPECT_TRUE(events.take_error());
    // The report after the error stays for the next call, which drops it.
    EXPECT_FALSE(events.take_error());
    events.push(Event::error);
    events.push(Event::error);
    EXPECT_TRUE(events.take_error());
    EXPECT_TRUE(events.take_error());
    EXPECT_FALSE(events.take_error());
}

}  // namespace
}  // namespace kelvorn::pairing_bonjour

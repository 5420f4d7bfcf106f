// The facade's field requests: a fresh store with the facade's clock, and the
// change signal after the requests that may change the logbook.
#include <fmt/core.h>

#include <atomic>

#include "desktop/desktop.hpp"
#include "field/field.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// Sends JSON requests to Desktop::field_request and counts the calls of its change handler, to pin
// down which requests signal and which stay silent. The fixture's desk() builds a Desktop on the
// test's folder with a fixed wall clock and a handler that raises signals_. profile() creates the
// logbook and a work profile in it, so it has to run before a desk whose requests should find a
// store. The last test also passes a before_append hook and checks the id it is given.
constexpr std::int64_t FIELD_NOW = 1'740'852'245'750;  // 2025-03-01T18:04:05.750Z

class FieldRequestTest : public DesktopTest {
protected:
    std::shared_ptr<Desktop> desk(std::function<void(const base::Uuid&)> before_append = nullptr) {
        Seams seams{handlers_, clock_.clock(), std::make_shared<base::ManualClock>(FIELD_NOW)};
        seams.before_append = std::move(before_append);
        auto d = Desktop::with_seams(folder(), secure_, seams);
        d->set_change_handler([this] { ++signals_; });
        return d;
    }
    base::Uuid profile() {
        store::Store s = init();
        operating::Operating o;
        o.station_callsign = "SP1ABC";
        o.band = "20m";
        o.mode = "SSB";
        return s.write_equipment_preset(std::nullopt, "Park", o, nullptr);
    }
    // Takes both forms the tests use: an array with the command first, as ["pause"], or an object
    // with a "command" key.
    static field::Request request(std::string_view text) { return field::Request::from_value(json::parse(text)); }
    std::atomic<int> signals_{0};
};

TEST_F(FieldRequestTest, SevenRequestsSignalWhateverTheirOutcome) {
    const std::string p = profile().to_string(), other = base::Uuid::v4().to_string();
    auto d = desk();
    struct Case {
        std::string text;
        bool signals;
    };
    // The rows run in order on one desk and build on each other: the second start succeeds, pause
    // and finish act on that activation, and log then finds none.
    const Case cases[] = {
        {R"(["state"])", false},
        {fmt::format(R"(["start","{}"])", other), true},  // refused: no such profile
        {fmt::format(R"(["start","{}"])", p), true},
        {fmt::format(R"(["resume","{}"])", other), true},  // refused
        {R"(["pause"])", true},
        {R"(["finish"])", true},
        {fmt::format(R"(["log","{}",0])", other), true},  // refused: no activation
        {fmt::format(R"(["trash","{}",[]])", other), true},  // refused: no such contact
        {fmt::format(R"(["correct","{}",[],["A","","","","","",""]])", other), true},
        {fmt::format(R"(["save_draft",{{"id":"{0}","activation_id":"{0}","revision":0,"operating":{{}},"entry":{{}}}}])",
                     other),
         false},
        {R"(["context","DL2XYZ"])", false},
        {fmt::format(R"(["contacts","{}",0,0,"","",false])", p), false},  // refused: the page
        {fmt::format(R"(["map","{}"])", p), false},
        {fmt::format(R"(["contact","{}"])", other), false},
    };
    for (const Case& c : cases) {
        const int before = signals_;
        try {
            (void)d->field_request(request(c.text));
        } catch (const Error&) {
        }
        // Compares the difference for this row alone, so a request that signalled twice fails here
        // too, and a refused one still has to signal once.
        EXPECT_EQ(signals_ - before, c.signals ? 1 : 0) << c.text;
    }
    // The facade's clock: the activation started at its time.
    const json::Value started = d->field_request(request(fmt::format(R"(["start","{}"])", p)));
    // The clock's 750 milliseconds are dropped, not rounded up to 06.
    EXPECT_EQ(started.find("current")->find("started_at")->as_string(), "2025-03-01T18:04:05Z");

    d->prepare_shutdown();
    // Counted again because the start above has signalled since the loop.
    const int before = signals_;
    EXPECT_NO_THROW((void)d->field_request(request(R"(["pause"])")));
    EXPECT_EQ(signals_, before) << "silent after shut-down";
}

TEST_F(FieldRequestTest, AStoreThatDoesNotOpenSignalsNothing) {
    auto d = desk();  // no logbook in the folder
    EXPECT_THROW((void)d->field_request(request(R"(["pause"])")), Error);
    EXPECT_EQ(signals_, 0);
}

TEST_F(FieldRequestTest, LogIsHeldWhereTheSuiteHoldsIt) {
    const std::string p = profile().to_string();
    std::vector<base::Uuid> held;
    auto d = desk([&](const base::Uuid& id) { held.push_back(id); });
    const json::Value s = d->field_request(request(fmt::format(R"(["start","{}"])", p)));
    field::Draft draft = json::read_content<field::Draft>(*s.find("draft"));
    // The save that follows raises the draft's revision by one, which is why log is sent
    // draft.revision + 1.
    draft.entry.call = "DL2XYZ";
    (void)d->field_request(request(fmt::format(R"({{"command":"save_draft","draft":{}}})", json::compact(draft))));
    (void)d->field_request(request(fmt::format(R"(["log","{}",{}])", draft.id.to_string(), draft.revision + 1)));
    // One entry means that neither start nor save_draft went through the hook, and that log was
    // held under the draft's own id.
    EXPECT_EQ(held, std::vector<base::Uuid>{draft.id});
}

}  // namespace
}  // namespace kelvorn::desktop::test

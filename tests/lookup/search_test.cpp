// The parallel search over fake directories held on gates: arrival order,
// silence until the limit, failures that an answer outweighs, and workers that
// outlive the search.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "lookup/directory.hpp"
#include "directory_support.hpp"
#include "../support/english.hpp"

namespace kelvorn::lookup {
namespace {

using namespace std::chrono_literals;
using test::has;

// Opened once; a waiter gives up at its time limit.
class Gate {
public:
    // The flag changes under the lock, so a waiter cannot test it, miss the notification and then
    // sleep. The lock is released before the waiters are woken.
    void open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Returns true as soon as the gate is open, at once if it already was, and false when the
    // limit passes. The predicate keeps a spurious wake-up from counting as an opening.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A directory: its log-in answers a key; a question waits on `gate` (when
// given) for at most the request's limit, as a real transfer would, then
// answers `question`.
class Directory final : public Http {
public:
    Directory(Provider p, std::function<std::string()> question, std::shared_ptr<Gate> gate = nullptr)
        : provider_(p), question_(std::move(question)), gate_(std::move(gate)) {}
    std::string get(std::string_view url) override { return get_with_timeout(url, 8000ms); }
    std::string get_with_timeout(std::string_view url, std::chrono::milliseconds limit) override {
        // Log-ins are answered before the gate and are not recorded, so a gate holds back
        // questions only and asked() lists nothing else.
        if (has(url, "username=") || has(url, "?u=")) return provider_ == Provider::qrz ? test::qrz_key("K") : test::hamqth_key("K");
        {
            std::lock_guard lock(m_);
            asked_.emplace_back(url);
        }
        // The wait happens outside the lock on m_, so asked() stays usable while a question hangs.
        // A gate that stays shut ends in an Error, as a timed-out transfer would.
        if (gate_ && !gate_->wait_for(limit + overrun)) throw Error("Timeout was reached");
        // The destructor counts the answer after question_() has returned or thrown, so a failing
        // directory also counts as having answered and after_first works for both.
        struct Count {
            std::atomic<int>& n;
            ~Count() { ++n; }
        } count{answered};
        return question_();
    }
    std::atomic<int> answered{0};
    // How long past its limit a silent directory's transfer ends.
    std::chrono::milliseconds overrun{0};
    // The size limit is ignored: the fake answers are small, and a download is handled like any
    // other request.
    std::string download(std::string_view url, std::size_t) override { return get(url); }
    // Returns a copy made under the lock, because a worker may still be adding to the list.
    std::vector<std::string> asked() {
        std::lock_guard lock(m_);
        return asked_;
    }

private:
    Provider provider_;
    std::function<std::string()> question_;
    std::shared_ptr<Gate> gate_;
    std::mutex m_;
    std::vector<std::string> asked_;
};

// The fields are copied into the closure, so it can be called repeatedly, from other threads and
// after the caller's list is gone.
std::function<std::string()> qrz_with(std::vector<test::Node> fields) {
    return [fields] { return test::qrz_record(fields); };
}
std::function<std::string()> hamqth_with(std::vector<test::Node> fields) {
    return [fields] { return test::hamqth_record(fields); };
}
// The return type must be spelled out: a lambda that only throws would be deduced as void and
// would not fit the std::function.
std::function<std::string()> failing(std::string text) {
    return [text]() -> std::string { throw Error(text); };
}

class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_english(true);
        // Only host names are replaced. No loopback port or CA file is set, since the fake
        // directories take the requests themselves.
        http::Seam seam;
        seam.hosts[std::string(http::QRZ_XML_ENDPOINT)] = "qrz.test";
        seam.hosts[std::string(http::HAMQTH_ENDPOINT)] = "hamqth.test";
        http::set_seam(seam);
    }
    void TearDown() override {
        // Workers can outlive the search that started them, so they must finish before the seam
        // they may still read is removed.
        in_flight_->wait_idle();
        http::set_seam(std::nullopt);
    }
    std::shared_ptr<Lookups> session(Provider p, std::shared_ptr<Http> http) {
        return std::make_shared<Lookups>(p, "u", base::SecretBuffer("p"), std::move(http));
    }
    // Opens `gate` once `first` has answered and its worker has sent the result
    // (the gated worker still runs, so the count drops by one).
    std::jthread after_first(std::shared_ptr<Gate> gate, std::shared_ptr<Directory> first, std::size_t workers) {
        // Two waits are needed. The answer count rises inside the transfer, before the worker has
        // delivered its result, so the drop in running workers is awaited too. That count alone
        // would not do, as it is also low before the search begins. With two workers the gate
        // opens once one is left.
        return std::jthread([this, gate, first, workers] {
            while (first->answered.load() == 0) std::this_thread::sleep_for(1ms);
            for (;;) {
                {
                    // The lock is held for one look at a time and released before the sleep, so
                    // workers can lower the count.
                    std::lock_guard lock(in_flight_->mutex);
                    if (in_flight_->count < workers) break;
                }
                std::this_thread::sleep_for(1ms);
            }
            gate->open();
        });
    }
    // Passes the fixture's in_flight_, which lets after_first watch the workers and TearDown wait
    // for them.
    std::optional<SourcedProfile> search(const std::vector<std::shared_ptr<Lookups>>& sessions,
                                         std::chrono::milliseconds limit = 3000ms, std::string call = "SP9ABC") {
        return find_parallel(sessions, call, "2026-01-02T03:04:05Z", limit, &steady_nanos, in_flight_);
    }
    static std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.full_message();
        }
        return {};
    }
    std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

TEST_F(SearchTest, ArrivalOrderDecidesAndTheLaterFillsGaps) {
    auto gate = std::make_shared<Gate>();
    auto qrz = session(Provider::qrz, std::make_shared<Directory>(
                                          Provider::qrz, qrz_with({{"fname", "Jan", {}}, {"grid", "JO91ab", {}}}), gate));
    auto early = std::make_shared<Directory>(Provider::ham_qth,
                                             hamqth_with({{"nick", "Janek", {}}, {"email", "j@x.org", {}}}));
    auto ham = session(Provider::ham_qth, early);
    // HamQTH arrives first although QRZ is listed first, so its name wins and QRZ only adds the
    // missing grid square. The jthread joins when the test ends, while the fixture it uses still
    // exists.
    std::jthread opener = after_first(gate, early, 2);
    const std::optional<SourcedProfile> found = search({qrz, ham});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->profile.name, "Janek");
    EXPECT_EQ(found->profile.gridsquare, "JO91ab");
    EXPECT_EQ(found->profile.provider, "hamqth.com + qrz.com");
    EXPECT_EQ(found->sources.at("GRIDSQUARE"), "qrz.com");
    EXPECT_EQ(found->sources.at("NAME"), "hamqth.com");
}

TEST_F(SearchTest, LaterThatFillsNothingKeepsTheLabel) {
    auto gate = std::make_shared<Gate>();
    // QRZ has only a name to offer, and that field is already taken when its answer arrives.
    auto qrz = session(Provider::qrz, std::make_shared<Directory>(Provider::qrz, qrz_with({{"fname", "Jan", {}}}), gate));
    auto early = std::make_shared<Directory>(Provider::ham_qth, hamqth_with({{"nick", "Janek", {}}}));
    auto ham = session(Provider::ham_qth, early);
    std::jthread opener = after_first(gate, early, 2);
    EXPECT_EQ(search({qrz, ham})->profile.provider, "hamqth.com");
}

TEST_F(SearchTest, OneSilentDirectoryReturnsAtTheLimitWithTheOther) {
    auto silent = std::make_shared<Gate>();
    auto qrz = session(Provider::qrz, std::make_shared<Directory>(Provider::qrz, qrz_with({{"fname", "Jan", {}}}), silent));
    auto ham = session(Provider::ham_qth,
                       std::make_shared<Directory>(Provider::ham_qth, hamqth_with({{"nick", "Petr", {}}})));
    const auto start = std::chrono::steady_clock::now();
    // Nobody opens the gate, so QRZ never answers. The search keeps waiting for it until the limit
    // and then returns what HamQTH gave.
    const std::optional<SourcedProfile> found = search({qrz, ham}, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->profile.name, "Petr");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 600ms);
    // The silent worker ends by its own deadline.
    in_flight_->wait_idle();
    // Far below the 8 seconds of a plain get, so this shows that the search passed its own shorter
    // limit on to the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(SearchTest, OutcomeTable) {
    struct Case {
        std::string what;
        std::function<std::string()> qrz, ham;
        bool found;
        std::string message;  // when it fails
    };
    // Only two failures make the search throw. One directory that answered, even with "not found"
    // or an empty record, turns the result into plain absence.
    const Case cases[] = {
        {"not found beats a failure", [] { return test::qrz_error("Not found: SP9ABC"); }, failing("boom"), false, ""},
        {"an empty record counts as an answer", qrz_with({}), failing("boom"), false, ""},
        {"both fail", failing("first"), failing("second"), false, "could not connect to"},
        {"one with data", qrz_with({{"fname", "Jan", {}}}), failing("boom"), true, ""},
    };
    for (const Case& c : cases) {
        auto qrz = session(Provider::qrz, std::make_shared<Directory>(Provider::qrz, c.qrz));
        auto ham = session(Provider::ham_qth, std::make_shared<Directory>(Provider::ham_qth, c.ham));
        if (!c.message.empty()) {
            // Either failure may arrive first here, so only the shared start of the message is
            // compared.
            EXPECT_TRUE(failure([&] { search({qrz, ham}); }).starts_with(c.message)) << c.what;
            continue;
        }
        EXPECT_EQ(search({qrz, ham}).has_value(), c.found) << c.what;
    }
    // Without sessions there is nobody to ask, and the result is empty rather than an error.
    EXPECT_FALSE(search({}).has_value());
}

TEST_F(SearchTest, TheFirstFailureToArriveIsReturned) {
    auto gate = std::make_shared<Gate>();
    auto qrz = session(Provider::qrz, std::make_shared<Directory>(Provider::qrz, failing("late"), gate));
    auto early = std::make_shared<Directory>(Provider::ham_qth, failing("early"));
    auto ham = session(Provider::ham_qth, early);
    std::jthread opener = after_first(gate, early, 2);
    EXPECT_EQ(failure([&] { search({qrz, ham}); }), "could not connect to hamqth.com: early");
}

TEST_F(SearchTest, NothingBeforeTheLimitNamesThreeSeconds) {
    auto gate = std::make_shared<Gate>();
    auto silent = std::make_shared<Directory>(Provider::qrz, qrz_with({}), gate);
    // The transfer ends 200 ms after its limit, so the search runs out of time first and gives its
    // own message instead of the directory's timeout. The wording names 3 seconds whatever limit
    // was passed.
    silent->overrun = 200ms;
    auto qrz = session(Provider::qrz, silent);
    EXPECT_EQ(failure([&] { search({qrz}, 50ms); }), "The directory did not respond within 3 seconds.");
    i18n::set_english(false);
    EXPECT_EQ(failure([&] { search({qrz}, 50ms); }), "Katalog nie odpowiedział w ciągu 3 sekund.");
}

TEST_F(SearchTest, AsksTheTrimmedUpperCaseCall) {
    const kelvorn::test::InEnglish in_english;
    auto dir = std::make_shared<Directory>(Provider::ham_qth, hamqth_with({{"nick", "X", {}}}));
    auto ham = session(Provider::ham_qth, dir);
    (void)search({ham}, 3000ms, "  sp9abc ");
    ASSERT_EQ(dir->asked().size(), 1u);
    // The trailing & proves that the value ends right after the call, with no blanks carried
    // along.
    EXPECT_TRUE(has(dir->asked()[0], "callsign=SP9ABC&")) << dir->asked()[0];
    EXPECT_EQ(failure([&] { search({ham}, 3000ms, "   "); }), "enter a call to look up");
    i18n::set_english(false);
    EXPECT_EQ(failure([&] { search({ham}, 3000ms, "   "); }), "podaj znak do wyszukania");
}

TEST_F(SearchTest, ManyThreadsThroughOneSession) {
    auto dir = std::make_shared<Directory>(Provider::qrz, qrz_with({{"fname", "Jan", {}}}));
    auto qrz = session(Provider::qrz, dir);
    std::vector<std::jthread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (search({qrz})) ++found;
        });
    // Clearing the vector joins each jthread, so the counter is final when it is read.
    threads.clear();
    EXPECT_EQ(found.load(), 8);
    EXPECT_EQ(qrz->key(), "K");
}

}  // namespace
}  // namespace kelvorn::lookup

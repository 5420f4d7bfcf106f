// The listener over real UDP sockets on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../store/support.hpp"
#include "base/error.hpp"
#include "datagrams.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "operating/operating.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx {
namespace {

// A UDP port on 127.0.0.1 that nothing held a moment ago.
std::uint16_t free_udp_port() {
    // A bind to port 0 lets the kernel choose a free port. The number has to be read back while
    // the socket is still open, and the listener can bind it once the socket has gone out of
    // scope.
    net::Socket s = net::udp_socket();
    net::bind_udp(s, "127.0.0.1", 0);
    return net::bound_port(s);
}

// Polls the condition every 5 ms for up to 10 seconds and returns as soon as it holds, so the long
// limit costs time only when a test fails. The last check after the loop catches a condition that
// became true during the final sleep.
template <class F>
bool eventually(F&& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Gives the full message of the Error that f throws, or an empty string when f returns normally.
// Exceptions of other types pass through and fail the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    return {};
}

class WsjtxListener : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_english(true);
        preferences_.enabled = true;
        preferences_.port = free_udp_port();
    }
    void TearDown() override {
        // The callbacks capture this, so the listener must stop before the fixture's members go
        // away. listener_ is empty when start() threw.
        if (listener_) listener_->stop();
        i18n::set_english(false);
    }
    void start() {
        listener_.emplace(Listener::start(
            preferences_, status_,
            [this](const std::string& adif) {
                // Counted before the branches, so an import that throws is counted too.
                ++imports_;
                // A plain string without a lock: read it only after waiting for a status change
                // that this import causes.
                last_adif_ = adif;
                if (adif == "fail") throw Error("database is locked");
                if (adif == "skip") return Logged{{}, 0, 2, "invalid date", "DL9ZZ"};
                // The byte F6 followed by "r" is not valid UTF-8. The result reports one contact
                // added and, in its last field, one stored with replaced characters.
                if (adif.find('\xF6') != std::string::npos) return Logged{{"J\xEF\xBF\xBDRG · 20m · FT8"}, 0, 0, {}, {}, 1};
                return Logged{{"DL1A · 20m · FT8"}, 1};
            },
            [this] { ++changed_; }));
    }
    void send(const std::string& bytes) {
        net::Socket out = net::udp_socket();
        net::send_datagram(out, bytes, "127.0.0.1", preferences_.port);
    }

    Preferences preferences_;
    base::Held<Status> status_;
    std::optional<Listener> listener_;
    std::atomic<int> imports_{0};
    std::atomic<int> changed_{0};
    std::string last_adif_;
};

TEST_F(WsjtxListener, HeartbeatsAndLoggedContactsOnLoopback) {
    // A count left from an earlier run: the comparison with a fresh status below shows that a
    // start clears it.
    status_.update([](Status& s) { s.logged = 9; });
    start();
    Status fresh;
    fresh.listening = true;
    EXPECT_EQ(status_.copy(), fresh);
    send(test::heartbeat("JTDX", "2.2.159"));
    ASSERT_TRUE(eventually([&] { return status_.copy().heard_at.has_value(); }));
    EXPECT_EQ(status_.copy().client, "JTDX");
    EXPECT_EQ(status_.copy().version, "2.2.159");
    EXPECT_EQ(changed_.load(), 0);  // heartbeats signal nothing

    send(test::logged("<call:4>DL1A <eor>", "WSJT-X"));
    // The status is read right after the signal, so the listener has to store the result of an
    // import before it calls back.
    ASSERT_TRUE(eventually([&] { return changed_.load() == 1; }));
    Status s = status_.copy();
    EXPECT_EQ(imports_.load(), 1);
    EXPECT_EQ(s.client, "WSJT-X");
    EXPECT_EQ(s.logged, 1u);
    EXPECT_EQ(s.duplicates, 1u);
    EXPECT_EQ(s.last, "DL1A · 20m · FT8");

    send(test::logged("fail"));
    ASSERT_TRUE(eventually([&] { return changed_.load() == 2; }));
    s = status_.copy();
    EXPECT_EQ(s.error, "database is locked");
    // A failed import sets the error and leaves the earlier count of one contact alone.
    EXPECT_EQ(s.logged, 1u);
    // Undecodable and other datagrams: no import, no signal.
    send("junk");
    send(test::Datagram(5, "WSJT-X").u32(1).bytes());
    send(test::heartbeat("WSJT-X", ""));
    ASSERT_TRUE(eventually([&] { return status_.copy().client == "WSJT-X" && !status_.copy().version; }));
    // DL1A's import and the failed one make two, each with its signal. The three datagrams after
    // them add to neither count.
    EXPECT_EQ(imports_.load(), 2);
    EXPECT_EQ(changed_.load(), 2);

    const auto before = std::chrono::steady_clock::now();
    // The listener is idle here, so the limit shows that a stop does not wait for another
    // datagram.
    listener_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(700));
}

TEST_F(WsjtxListener, RecordsNotImportedAreCountedWithTheLastReason) {
    start();
    // Heard only in type 5: the status says that the contacts never arrive.
    send(test::Datagram(5, "MSHV").u32(1).bytes());
    ASSERT_TRUE(eventually([&] { return status_.copy().only_qso_logged; }));
    send(test::logged("skip"));
    ASSERT_TRUE(eventually([&] { return status_.copy().skipped == 2; }));
    Status s = status_.copy();
    // The arrival of a logged ADIF clears the flag, even though this import added no contact.
    EXPECT_FALSE(s.only_qso_logged);
    EXPECT_EQ(s.skipped_reason, "invalid date");
    EXPECT_EQ(s.skipped_call, "DL9ZZ");
    // Skipped records are reported through their own fields and are not an error.
    EXPECT_FALSE(s.error);
    // Type 5 after a logged ADIF is the usual pair: nothing to say.
    send(test::Datagram(5, "MSHV").u32(1).bytes());
    // This heartbeat also marks the place in the sequence: once its version shows, the type 5
    // datagram before it has been handled, and the check below is not made too early.
    send(test::heartbeat("MSHV", "2.7"));
    ASSERT_TRUE(eventually([&] { return status_.copy().version == "2.7"; }));
    EXPECT_FALSE(status_.copy().only_qso_logged);
    // A text that is not UTF-8 reaches the import as sent, which keeps its
    // contacts; those stored with replaced characters are counted.
    send(test::logged("<call:4>J\xF6rg <eor>"));
    ASSERT_TRUE(eventually([&] { return status_.copy().replaced == 1; }));
    EXPECT_EQ(last_adif_, "<call:4>J\xF6rg <eor>");
    // Counts add up over the datagrams: the two skipped records of the first import stay, and the
    // one logged contact comes from the second.
    EXPECT_EQ(status_.copy().skipped, 2u);
    EXPECT_EQ(status_.copy().logged, 1u);
    EXPECT_EQ(imports_.load(), 2);
}

TEST_F(WsjtxListener, APortHeldBeforeTheStartFailsIt) {
    // The start must fail even when the holder of the port is willing to share it. Each round's
    // socket closes at the end of the round, which frees the port for the next.
    for (net::Reuse reuse : {net::Reuse::none, net::Reuse::address_and_port}) {
        net::Socket other = net::udp_socket(reuse);
        net::bind_udp(other, "127.0.0.1", preferences_.port);
        const std::string error = failure([&] { start(); });
        // rfind with position 0 tests for a prefix; the system's own reason follows the colon and
        // is not compared.
        EXPECT_EQ(error.rfind("cannot listen on UDP port " + std::to_string(preferences_.port) +
                                  "; another program holds it: ",
                              0),
                  0u)
            << error;
    }
}

TEST_F(WsjtxListener, ALaterBinderIsRefusedAndEveryDatagramArrives) {
    start();
    // -1 stands for both options set together.
    for (int option : {SO_REUSEADDR, SO_REUSEPORT, -1}) {
        net::Socket late = net::udp_socket();
        const int on = 1;
        if (option == -1) {
            ASSERT_EQ(::setsockopt(late.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
            ASSERT_EQ(::setsockopt(late.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        } else {
            ASSERT_EQ(::setsockopt(late.get(), SOL_SOCKET, option, &on, sizeof on), 0);
        }
        // Linux lets UDP sockets share a port only when each of them has set the reuse option, so
        // the late socket's options alone must not get it in.
        EXPECT_THROW(net::bind_udp(late, "127.0.0.1", preferences_.port), Error) << option;
    }
    for (int i = 0; i < 30; ++i) send(test::logged("<call:4>DL1A <eor>"));
    EXPECT_TRUE(eventually([&] { return imports_.load() == 30; })) << imports_.load();
}

TEST_F(WsjtxListener, MulticastGroupTexts) {
    preferences_.multicast = "192.168.1.1";
    EXPECT_EQ(failure([&] { start(); }), "192.168.1.1 is not a multicast address (224.0.0.0–239.255.255.255)");
    // This text is no address at all, while the one above is a valid address outside the multicast
    // range; each has its own message.
    preferences_.multicast = "abc";
    EXPECT_EQ(failure([&] { start(); }), "invalid multicast address abc");
    preferences_.multicast = "  239.255.0.1 ";
    const std::string error = failure([&] { start(); });
    // Joined, or refused for want of a multicast route; the group is used trimmed either way.
    EXPECT_TRUE(error.empty() || error.rfind("cannot join the multicast group 239.255.0.1: ", 0) == 0) << error;
}


// The listener with the real importer on a real logbook, while another
// connection holds the write lock past the busy wait.
class WsjtxBusyLog : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        i18n::set_english(true);
        (void)store::Store::init_with_secure_store(profile(), "shack", true, secure_);
        store::Store s = store::Store::open_with_secure_store(profile(), secure_);
        operating::Operating op;
        op.station_callsign = "SP1ABC";
        op.operator_ = "SP1ABC";
        op.band = "20m";
        op.mode = "FT8";
        s.set_operating(op);
        preferences_.enabled = true;
        preferences_.port = free_udp_port();
        // A bare SQLite connection beside the store. It holds no lock until a test begins a
        // transaction on it.
        holder_.emplace(sqlite::Connection::open(database()));
    }
    void TearDown() override {
        // The listener stops first because its pause callback may still use holder_. Listener and
        // holder are then released before the base class tears down the logbook.
        if (listener_) listener_->stop();
        listener_.reset();
        holder_.reset();
        i18n::set_english(false);
        StoreTest::TearDown();
    }
    // The importer's store gives up at once where it would wait out the busy
    // time, so each try meets the held lock without a wait of its own.
    void start(std::function<bool()> on_pause) {
        // The callback shares ownership of the importer, so copies of the callback all use the
        // same one and its kept store.
        auto importer = std::make_shared<Importer>([this] {
            store::Store s = store::Store::open_with_secure_store(profile(), secure_);
            // The timeout belongs to the connection, so it is set at each open; the importer opens
            // a new store after a failure.
            s.connection().execute("PRAGMA busy_timeout = 0");
            return s;
        });
        listener_.emplace(Listener::start(
            preferences_, status_, [importer](const std::string& adif) { return (*importer)(adif); }, nullptr,
            nullptr, [this, on_pause](std::chrono::milliseconds pause, const std::stop_token&) {
                {
                    // The pause callback runs while the test thread may be reading the list
                    // through pauses().
                    std::lock_guard lock(mutex_);
                    pauses_.push_back(pause);
                }
                // Nothing sleeps here: the length is only recorded, so the tests do not wait out
                // the real pauses. True lets the listener try again, false ends the tries.
                return on_pause();
            }));
    }
    void send(const std::string& bytes) {
        net::Socket out = net::udp_socket();
        net::send_datagram(out, bytes, "127.0.0.1", preferences_.port);
    }
    std::size_t contacts() {
        return store::Store::open_with_secure_store(profile(), secure_).views().size();
    }
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    Preferences preferences_;
    base::Held<Status> status_;
    std::optional<Listener> listener_;
    std::optional<sqlite::Connection> holder_;
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(WsjtxBusyLog, AContactArrivingWhileTheLogIsHeldIsImportedOnceItIsFree) {
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without a write, so the importer's first
    // try finds the log locked.
    holder_->execute("BEGIN IMMEDIATE");
    // The other writer finishes during the first pause.
    start([this] {
        // This uses holder_ from the listener's side while the test thread only polls the status,
        // so the connection is not used by two threads at once.
        holder_->execute("ROLLBACK");
        return true;
    });
    send(test::logged(test::record("DL1A")));
    ASSERT_TRUE(eventually([&] { return status_.copy().logged == 1; }));
    EXPECT_EQ(status_.copy().error, std::nullopt);
    EXPECT_EQ(status_.copy().last, "DL1A · 20m · FT8");
    // Exactly one pause, the first of the table: the try after it succeeds, and the failed one
    // before it leaves no error in the status.
    EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>{BUSY_PAUSES[0]});
    EXPECT_EQ(contacts(), 1u);
}

TEST_F(WsjtxBusyLog, ALogHeldThroughEveryTryShowsTheFailure) {
    holder_->execute("BEGIN IMMEDIATE");
    start([] { return true; });
    send(test::logged(test::record("DL1A")));
    ASSERT_TRUE(eventually([&] { return status_.copy().error.has_value(); }));
    EXPECT_THAT(*status_.copy().error, ::testing::HasSubstr("locked"));
    EXPECT_EQ(status_.copy().logged, 0u);
    // The pauses are used in the order of the table, each once, before the failure is shown.
    EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>(BUSY_PAUSES.begin(), BUSY_PAUSES.end()));
    std::chrono::milliseconds total{0};
    for (const auto p : BUSY_PAUSES) total += p;
    // Fixes the whole waiting time at 10 seconds: a change to one pause has to be balanced by the
    // others, or made here too.
    EXPECT_EQ(total, std::chrono::seconds(10));
    holder_->execute("ROLLBACK");
    EXPECT_EQ(contacts(), 0u);

    // The next contact, once the log is free, goes in at the first try.
    send(test::logged(test::record("DL2B")));
    ASSERT_TRUE(eventually([&] { return status_.copy().logged == 1; }));
    // No pause was added to those of the first contact, so DL2B needed no second try.
    EXPECT_EQ(pauses().size(), BUSY_PAUSES.size());
}

TEST_F(WsjtxBusyLog, AStopDuringAPauseEndsTheTries) {
    holder_->execute("BEGIN IMMEDIATE");
    // False plays the part of a stop requested during the pause. The import then ends after one
    // pause, with its failure in the status.
    start([] { return false; });
    send(test::logged(test::record("DL1A")));
    ASSERT_TRUE(eventually([&] { return status_.copy().error.has_value(); }));
    EXPECT_EQ(pauses().size(), 1u);
    holder_->execute("ROLLBACK");
}

}  // namespace
}  // namespace kelvorn::wsjtx

#pragma once
// A private folder per test, a facade on it with replacement handlers, and the
// small request builders the facade suites share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/keyring_watch.hpp"
#include "base/error.hpp"
#include "desktop/desktop.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/long_writes.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop::test {

namespace fs = std::filesystem;

inline json::Value parse(std::string_view text) { return json::parse(text); }

inline Request request(std::string_view text) { return Request::from_value(json::parse(text)); }

// The reader's message for `text`, or "" when it reads.
inline std::string refusal(std::string_view text) {
    try {
        (void)request(text);
    } catch (const Error& e) {
        return e.full_message();
    }
    return {};
}

// A monotonic clock that moves only when told to, in nanoseconds.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    MonotonicClock clock() const {
        return [n = now] { return n->load(); };
    }
    void advance(std::int64_t ns) const { now->fetch_add(ns); }
};

class DesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }

    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-desktop-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        secure_ = std::make_shared<secure_store::MemorySecureStore>();
        handlers_ = std::make_shared<Handlers>();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path folder() const { return root_ / "logbook"; }

    // A logbook of a new collection, this device its administrator.
    store::Store init() {
        fs::create_directories(folder());
        return store::Store::init_with_secure_store(folder(), "Test device", true, secure_);
    }

    // A facade on folder() with the handlers filled so far.
    std::shared_ptr<Desktop> facade() {
        return Desktop::with_seams(folder(), secure_, Seams{handlers_, clock_.clock()});
    }

    fs::path root_;
    std::shared_ptr<secure_store::MemorySecureStore> secure_;
    std::shared_ptr<Handlers> handlers_;
    FakeClock clock_;
};

}  // namespace kelvorn::desktop::test

namespace kelvorn::desktop::test {

inline constexpr std::string_view CONTACT_JSON =
    R"({"station_callsign": "SP1ABC", "call": "DL2XYZ", "operator": "SP1ABC",
        "start_utc": "2024-05-01T12:00:00Z", "band": "20m", "mode": "FT8"})";

// A value every reader of the field type takes.
inline std::string minimal_value(const FieldType& type) {
    const std::string_view n = type.name;
    if (type.raw) return n == "a sequence" ? "[]" : "{}";
    if (n == "text" || n == "secret text") return R"("")";
    if (n == "bool") return "false";
    if (n == "u16" || n == "u64" || n == "f64") return "0";
    if (n == "uuid") return R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";
    if (n.starts_with("list of")) return "[]";
    if (n == "map of text" || n == "LogFilter" || n == "Draft" || n == "Entry" || n == "Operating" ||
        n == "rig::Preferences" || n == "rotor::Preferences")
        return "{}";
    if (n == "Selection") return R"({"ids": []})";
    if (n == "struct Options" || n == "struct Selection") return "{}";
    if (n == "internally tagged enum RuleSource") return R"({"kind": "yaml", "text": ""})";
    if (n == "LogPage") return R"("active")";
    if (n == "SortBy") return R"("time")";
    if (n == "CardVia") return R"("bureau")";
    if (n == "Qso") return std::string(CONTACT_JSON);
    if (n == "Hardware") return R"({"rig": {}, "rig_launch": [], "rotor": {}})";
    if (n == "hamlib::Launch") return R"({"enabled": false, "model": 0, "device": ""})";
    if (n == "hamlib::Tool") return R"("rig")";
    if (n == "wsjtx::Preferences" || n == "struct SyncPreferences") return "{}";
    if (n == "rotor::Configuration") return R"({"connection": "external", "host": "", "port": 0})";
    if (n == "rotor::Parking") return R"({"on_exit": false})";
    if (n == "LookupProvider") return R"("qrz")";
    ADD_FAILURE() << "no minimal value for " << n;
    return "null";
}

// The request of the command with every required field at a minimal value, and
// "dry_run" when given.
inline Request minimal_request(std::size_t index, std::optional<bool> dry_run = std::nullopt) {
    const CommandSpec& c = commands()[index];
    std::string text = R"({"command": ")" + std::string(c.name) + '"';
    for (const FieldSpec& f : c.fields)
        if (f.presence == Presence::required) text += ", \"" + std::string(f.name) + "\": " + minimal_value(*f.type);
    if (dry_run) text += std::string(R"(, "dry_run": )") + (*dry_run ? "true" : "false");
    text += "}";
    return Request::from_value(json::parse(text));
}

// The minimal request, with "dry_run" false where the command has one.
inline Request any_request(std::size_t index) {
    return minimal_request(index, commands()[index].notify == Notify::unless_dry_run ? std::optional(false)
                                                                                        : std::nullopt);
}

// What `d` tells a close of its long writes at each of its progress reports
// from now on: the writes running then, with their counts.
inline std::shared_ptr<std::vector<std::vector<store::LongWrite>>> running_at_each_report(Desktop& d) {
    auto seen = std::make_shared<std::vector<std::vector<store::LongWrite>>>();
    d.set_progress_handler([&d, seen](const json::Value&) { seen->push_back(d.running_writes()); });
    return seen;
}

// Every report saw `kind` and `name` alone running: first with `first` done of
// `total`, last with all of them done. Once the write ended nothing runs, and
// the logbook records nothing for the next start.
inline void expect_told_while_running(Desktop& d, const std::vector<std::vector<store::LongWrite>>& seen,
                                      store::LongKind kind, std::string_view name, std::uint64_t first,
                                      std::uint64_t total) {
    ASSERT_FALSE(seen.empty());
    for (const std::vector<store::LongWrite>& running : seen) {
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].kind, kind);
        EXPECT_EQ(running[0].name, name);
        EXPECT_LE(running[0].done, running[0].total);
    }
    EXPECT_EQ(seen.front()[0].done, first);
    EXPECT_EQ(seen.front()[0].total, total);
    EXPECT_EQ(seen.back()[0].done, total);
    EXPECT_EQ(seen.back()[0].total, total);
    EXPECT_TRUE(d.running_writes().empty());
    store::Store s = d.open();
    EXPECT_TRUE(store::recorded_long_writes(s.connection()).empty());
}

// Steps of one contact each, for contacts and confirmations alike. The first
// step lets in a contact that `log` writes from another thread meanwhile, so
// it commits; at the second, what another connection finds recorded is what a
// kill at that moment would leave.
class CutAfterTheFirstStep {
public:
    CutAfterTheFirstStep(fs::path database, std::function<void()> log)
        : database_(std::move(database)), log_(std::move(log)) {}
    CutAfterTheFirstStep(const CutAfterTheFirstStep&) = delete;
    CutAfterTheFirstStep& operator=(const CutAfterTheFirstStep&) = delete;
    ~CutAfterTheFirstStep() {
        if (entry_.joinable()) entry_.join();
    }
    store::BatchSteps steps() {
        store::BatchSteps out;
        out.contacts = 1;
        out.confirmations = 1;
        out.before_commit = [this](std::size_t written) {
            if (written == 1) {
                entry_ = std::thread(log_);
                sqlite::Connection db = sqlite::Connection::open(database_);
                while (sqlite::writers_waiting(db) == 0) std::this_thread::yield();
            } else if (written == 2) {
                sqlite::Connection db = sqlite::Connection::open(database_);
                recorded_ = store::recorded_long_writes(db);
            }
        };
        return out;
    }
    // Once the write ended.
    const std::vector<store::LongWrite>& recorded() {
        if (entry_.joinable()) entry_.join();
        return recorded_;
    }

private:
    fs::path database_;
    std::function<void()> log_;
    std::thread entry_;
    std::vector<store::LongWrite> recorded_;
};

// What the cut found: the write alone, with its first step of `total` done.
inline void expect_recorded_at_the_cut(const std::vector<store::LongWrite>& recorded, store::LongKind kind,
                                       std::string_view name, std::uint64_t total) {
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (store::LongWrite{recorded[0].id, kind, std::string(name), 1, total}));
}

// This device's logbook under a facade with every command, beside another
// station's logbook in a store of its own; messages in English. A suite calls
// open_both once its own logbook holds what the facade should first see.
class TwoStations : public DesktopTest {
protected:
    void open_both() {
        fs::create_directories(root_ / "other");
        other_.emplace(store::Store::init_with_secure_store(root_ / "other", "theirs", true, secure_));
        d_ = Desktop::with_secure_store(folder(), secure_);
        i18n::set_english(true);
    }
    // No keyring call of the commands may run under either log's write lock.
    void watch_keyring() {
        watch_.emplace(secure_, std::vector<fs::path>{folder() / store::DATABASE_FILE,
                                                      root_ / "other" / store::DATABASE_FILE});
    }
    void TearDown() override {
        if (watch_) {
            EXPECT_THAT(watch_->inside(), ::testing::IsEmpty());
        }
        watch_.reset();
        i18n::set_english(false);
        d_.reset();
        other_.reset();
        DesktopTest::TearDown();
    }

    json::Value run(const std::string& text) { return d_->execute(request(text)); }

    std::optional<store::Store> other_;
    std::shared_ptr<Desktop> d_;
    std::optional<kelvorn::test::KeyringWatch> watch_;
};

}  // namespace kelvorn::desktop::test

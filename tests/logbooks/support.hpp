/*
 * Sets up a throw-away data folder, an in-memory secure store and a fake clock, and opens Logbooks
 * on them. Logbooks that a test makes beforehand and the facades opened later share the one secure
 * store, so the facades can read what was made. Background threads wait on the fake clock and stir
 * when the test advances it. What they do then happens on real threads, hence the two helpers that
 * wait in real time, one to poll for a result and one to stop a run that hangs.
 */
#pragma once
// A private data folder per test, logbooks on the memory secure store, a clock
// and a waiter that move only when the test moves them, and a watchdog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "../support/fake_time.hpp"
#include "desktop/desktop.hpp"
#include "json/writer.hpp"
#include "logbooks/logbooks.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"

namespace kelvorn::logbooks::test {

namespace fs = std::filesystem;
using desktop::Desktop;

// An empty result means that nothing was thrown. Only Error is caught; any other exception goes on
// to the caller.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

// Runs `f` on a thread of its own and fails the whole run (instead of hanging
// it) when it has not returned within the watchdog's time.
inline void within_watchdog(const std::function<void()>& f, const char* what) {
    std::packaged_task<void()> task(f);
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "watchdog: %s did not return: a deadlock\n", what);
        std::fflush(stderr);
        // A stuck thread can be neither joined nor dropped, since destroying a joinable
        // std::thread ends the process anyway; aborting after the message at least names the step.
        std::abort();
    }
    t.join();
    // Rethrows here whatever `f` threw on its thread.
    done.get();
}

// Waits (in real time, bounded by the watchdog) until `ready` holds.
inline void eventually(const std::function<bool()>& ready, const char* what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "never happened: " << what;
            // The test goes on after this failure, so the checks that follow still run.
            return;
        }
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

using test_support::FakeTime;

class LogbooksTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { projection::register_rebuild(); }

    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
        std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-logbooks-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        data_ = tmpl;
        secure_ = std::make_shared<secure_store::MemorySecureStore>();
        handlers_ = std::make_shared<desktop::Handlers>();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(data_, ec);
    }

    Factory factory() {
        // Captures copies of the shared pointers and not the fixture. The clock counts
        // milliseconds and the seam takes nanoseconds: 15'000 becomes 15'000'000'000.
        return [secure = secure_, handlers = std::shared_ptr<const desktop::Handlers>(handlers_),
                clock = time_.clock](const fs::path& folder) {
            return Desktop::with_seams(folder, secure, desktop::Seams{handlers, [clock] {
                                                                       return clock->monotonic_millis() * 1'000'000;
                                                                   }});
        };
    }
    Options options() {
        Options o;
        o.clock = time_.clock;
        o.wait = time_.waiter();
        return o;
    }
    std::unique_ptr<Logbooks> open() { return Logbooks::open_with(data_, factory(), options()); }

    fs::path folder_of(std::string_view id) const { return directory(data_, id); }

    // A logbook of its own collection named `name`.
    void make_logbook(std::string_view id, std::string_view name) {
        fs::create_directories(folder_of(id));
        // The store is closed on return, so the fixture holds no connection that would make a
        // delete fail.
        store::Store s = store::Store::init_with_secure_store(folder_of(id), "Device", true, secure_);
        s.set_logbook_name(name);
    }
    void write_active(std::string_view text) {
        fs::create_directories(data_ / "logbooks");
        std::ofstream(data_ / "logbooks" / "active") << text;
    }
    std::string read_active() {
        std::ifstream in(data_ / "logbooks" / "active");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::string rows(Logbooks& l) {
        json::CompactWriter w;
        w.begin_array();
        for (const LogbookEntry& e : l.list()) e.write(w);
        w.end_array();
        return w.take();
    }

    fs::path data_;
    std::shared_ptr<secure_store::MemorySecureStore> secure_;
    std::shared_ptr<desktop::Handlers> handlers_;
    FakeTime time_;
};

inline constexpr std::string_view A = "0b3c9d4e-5f60-4a71-8b92-a3b4c5d6e7f8";
inline constexpr std::string_view B = "1c4d0e5f-6071-4b82-9ca3-b4c5d6e7f809";

}  // namespace kelvorn::logbooks::test

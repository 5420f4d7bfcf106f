#pragma once
// A private Secret Service for the tests that need the real one: a D-Bus session
// of their own (dbus-run-session) with a gnome-keyring-daemon unlocked by a fixed
// password, its files in a temporary folder. Never the user's session or keyring.
//
// A test that needs it starts with KELVORN_IN_PRIVATE_KEYRING(k). In the process
// CTest starts, that re-runs this one test in a child process inside a new
// session and reports the child's outcome (or, when the session cannot be had
// here, skips saying why; under CI that skip fails: real_component.hpp); the
// child, seeing it is inside, starts the daemon and runs the body.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "real_component.hpp"

namespace kelvorn::secure_store::test {

struct RunResult {
    int status = -1;     // as waitpid reports it
    std::string output;  // standard output and standard error together
};

// Runs `argv` (no shell) in its own process group with `input` on standard
// input; the whole group is killed when it outlives `limit`.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              std::chrono::seconds limit = std::chrono::seconds(30));

class PrivateKeyring {
public:
    static PrivateKeyring enter();

    PrivateKeyring(PrivateKeyring&& other) noexcept;
    PrivateKeyring& operator=(PrivateKeyring&&) = delete;
    ~PrivateKeyring();

    bool inside() const noexcept { return inside_; }
    bool skipped() const noexcept { return !skip_reason_.empty(); }
    const std::string& skip_reason() const noexcept { return skip_reason_; }

    // Where the daemon keeps its keyring files.
    std::filesystem::path keyrings() const;
    // The contents of every keyring file by name: what is on disk.
    std::map<std::string, std::string> files_on_disk() const;
    // Locks the default collection, as a user or a screen lock would.
    void lock_default_collection() const;
    // Stops the daemon and starts a new one on the same files, as after a crash
    // or a new login.
    void restart_daemon();

private:
    PrivateKeyring() = default;
    void start_daemon();
    void stop_daemon();
    void skip(std::string reason);

    bool inside_ = false;
    std::string skip_reason_;
    std::filesystem::path dir_;
    pid_t daemon_ = -1;
};

// The accounts of the entries `secret-tool search --all service <SERVICE>`
// lists, locked ones included, one per entry.
std::vector<std::string> listed_accounts();

}  // namespace kelvorn::secure_store::test

#define KELVORN_IN_PRIVATE_KEYRING(k)                                        \
    auto k = ::kelvorn::secure_store::test::PrivateKeyring::enter();         \
    if (k.skipped()) KELVORN_REAL_COMPONENT_UNAVAILABLE(k.skip_reason());    \
    if (!k.inside()) return

/*
 * Runs a test body against a real Secret Service by starting the test binary again inside a D-Bus
 * session of its own. PrivateKeyring::enter() is both ends of this: an environment variable tells
 * the child from the parent. The parent builds the folder and the environment, waits for the child
 * and turns its outcome into a pass, a skip or a failure; the child starts the daemon and goes on
 * to the body. They share only that folder, where the child leaves the files "started" and "skip",
 * and the child's exit status and output.
 */
#include "keyring.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "secure_store/secure_store.hpp"

extern char** environ;

namespace kelvorn::secure_store::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Set in the child: the temporary folder of its session.
constexpr const char* SESSION_VARIABLE = "KELVORN_TEST_KEYRING";
// Each daemon started on one folder must get the same password, since restart_daemon() has the new
// one open the keyring the old one made.
constexpr const char* PASSWORD = "kelvorn-test-password";

// A file that cannot be opened reads as empty, so a missing log only shortens a message.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty entries, which a shell takes as the current folder, are passed over: "/usr/bin::/bin"
// looks in two places. With PATH unset nothing is found.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The result points into the strings' own buffers, so `strings` must outlive it and stay unchanged
// meanwhile. The null at the end is how exec knows where the list stops.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Spawns `argv` with standard input from a pipe (returned in *input) and both
// outputs to `output_fd`; in a process group of its own when `own_group`.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string>* env, int output_fd, int* input,
            bool own_group = true) {
    int in[2];
    // Close-on-exec keeps the pipe's write end out of the child. If the child held a copy, its
    // standard input would never come to an end. The copies made by dup2 below do not inherit the
    // flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered by the child's own pid, which is what lets callers
        // reach its descendants with kill(-pid).
        posix_spawnattr_setpgroup(&attr, 0);
    }
    auto args = pointers(argv);
    std::vector<char*> envp;
    if (env) envp = pointers(*env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                                  env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    // posix_spawnp returns its error instead of setting errno. On failure both pipe ends are
    // closed and *input is left untouched.
    if (rc != 0) {
        ::close(in[1]);
        return -1;
    }
    *input = in[1];
    return pid;
}

// Continues after a short write: if 4 of 10 bytes go out, the next call sends 6 from offset 4. An
// error other than an interruption ends it silently, and the caller judges the child by its
// status.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

// Waits up to `limit` for `pid`; past it the whole group is killed and reaped.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // Reached for instance when `pid` is no child of this process; -1 is then returned in
        // place of a wait status.
        if (r < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

RunResult run_with(std::vector<std::string> argv, std::vector<std::string>* env,
                   const std::string& input, std::chrono::seconds limit) {
    RunResult result;
    // Output goes to a file and not a pipe, so the child can write any amount while nobody reads.
    // The name is removed at once; the open descriptor keeps the contents until it is closed.
    char tmpl[] = "/tmp/kelvorn-run-XXXXXX";
    const int out = ::mkstemp(tmpl);
    if (out < 0) {
        result.output = "mkstemp failed";
        return result;
    }
    ::unlink(tmpl);
    int in = -1;
    const pid_t pid = spawn(std::move(argv), env, out, &in);
    if (pid < 0) {
        ::close(out);
        result.output = "cannot start";
        return result;
    }
    write_all(in, input);
    ::close(in);
    // The limit counts only from here, after all input is written and the pipe closed.
    result.status = wait_bounded(pid, limit);
    // Whatever the group left running (a daemon the child forgot) goes too.
    ::kill(-pid, SIGKILL);
    ::lseek(out, 0, SEEK_SET);
    // The child wrote through duplicates of this descriptor, which share one file offset. Without
    // the rewind above, reading would begin at the end and find nothing.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) result.output.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    return result;
}

// On Linux a raw status of 256 gives "exit status 1" and 9 gives "signal 9". The -1 of a run that
// never started matches neither test and gives "wait status -1".
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Asks the bus daemon who owns the name instead of calling the service, as a call could make the
// bus start one. *why is set only when the question itself fails; a plain "no owner" leaves it as
// it was.
bool secrets_on_bus(std::string* why) {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
        *why = e ? e->message : "no session bus";
        g_clear_error(&e);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
    g_object_unref(bus);
    if (!reply) {
        *why = e ? e->message : "no reply";
        g_clear_error(&e);
        return false;
    }
    // Must be a gboolean, which is an int: g_variant_get would write past a one-byte bool.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::seconds limit) {
    // A null environment passes on this process's own, so a program run from inside the session
    // finds the private bus.
    return run_with(argv, nullptr, input, limit);
}

// Taking the daemon's pid and leaving -1 keeps the moved-from object's destructor from stopping a
// daemon that now belongs to this one.
PrivateKeyring::PrivateKeyring(PrivateKeyring&& other) noexcept
    : inside_(other.inside_),
      skip_reason_(std::move(other.skip_reason_)),
      dir_(std::move(other.dir_)),
      daemon_(std::exchange(other.daemon_, -1)) {
    other.dir_.clear();
}

// The reason must not be empty, because skipped() only tests for text. In the parent dir_ is never
// set, so nothing is written there.
void PrivateKeyring::skip(std::string reason) {
    skip_reason_ = std::move(reason);
    // The parent reads the reason from here.
    if (inside_) std::ofstream(dir_ / "skip") << skip_reason_;
}

// The result has three forms: inside, where the body runs; skipped, with a reason; or neither,
// where the child has already run the body, or a failure has been recorded, and the macro just
// returns.
PrivateKeyring PrivateKeyring::enter() {
    PrivateKeyring k;
    if (const char* dir = std::getenv(SESSION_VARIABLE)) {
        k.inside_ = true;
        k.dir_ = dir;
        // Written before anything else can go wrong in the child, so that the parent can tell a
        // session that never came up from a test that failed in it.
        std::ofstream(k.dir_ / "started") << "1";
        // A proxy left from an earlier test of this process would talk to a
        // daemon that is gone.
        secret_service_disconnect();
        k.start_daemon();
        return k;
    }

    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
        if (!on_path(program)) {
            k.skip(std::string(program) +
                   " is not installed (packages dbus, gnome-keyring, libsecret-tools)");
            return k;
        }
    }
    std::string tmpl = (fs::path(testing::TempDir()) / "kelvorn-keyring-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return k;
    }
    // mkdtemp replaced the X's in place, so `tmpl` now holds the real name.
    const fs::path dir = tmpl;
    for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
        fs::create_directory(dir / sub);
        // Set explicitly because create_directory is subject to the umask; a runtime folder has to
        // be accessible to its owner alone.
        fs::permissions(dir / sub, fs::perms::owner_all);
    }

    // The child's environment: this one without anything that names the user's
    // session, desktop or keyring, plus folders of its own. Without a display the
    // keyring cannot show an unlock prompt, so a locked keyring refuses at once.
    static const std::set<std::string> dropped{
        "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL",
        "SSH_AUTH_SOCK", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
        "XDG_RUNTIME_DIR", "XDG_DATA_DIRS_OVERRIDE", "GTEST_OUTPUT", "GTEST_SHARD_INDEX",
        "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE", SESSION_VARIABLE};
    // The GTEST_ names are dropped for the child's sake: with shard index 1 of 2 kept, its single
    // test would fall to shard 0 and not run, and its report would go to the parent's output file.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // Compares the whole name before "=", so dropping HOME leaves a variable such as HOMEPAGE
        // alone.
        if (!dropped.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    env.push_back("HOME=" + (dir / "home").string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    env.push_back(std::string(SESSION_VARIABLE) + "=" + dir.string());

    // Is null unless a test is running, so enter() has to be called from within one.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const RunResult r = run_with({"dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string(),
                                  filter},
                                 &env, "", std::chrono::seconds(120));

    // The order matters. Without "started" the body never ran, whatever the status says. "skip"
    // comes before the status, since a skipped test can exit with 0 and would otherwise pass for a
    // success.
    if (!fs::exists(dir / "started")) {
        k.skip_reason_ = "a private D-Bus session could not be started here (dbus-run-session, " +
                         describe(r.status) + "): " + r.output;
    } else if (fs::exists(dir / "skip")) {
        k.skip_reason_ = slurp(dir / "skip");
    } else if (!(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)) {
        ADD_FAILURE() << "inside the private keyring session (" << describe(r.status) << "):\n"
                      << r.output;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return k;
}

void PrivateKeyring::start_daemon() {
    const fs::path log = dir_ / "daemon.log";
    // Truncated at each start, so a message after a restart quotes only the new daemon.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return skip("cannot create the daemon's log");
    int in = -1;
    // In the foreground it stays this process's child, so the test can stop it;
    // in this process's group, so the parent's final kill reaches it if we crash.
    // --unlock reads the password from standard input and creates the login
    // keyring with it, which becomes the default collection.
    daemon_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                    nullptr, out, &in, false);
    ::close(out);
    if (daemon_ < 0) return skip("gnome-keyring-daemon could not be started");
    write_all(in, PASSWORD);
    ::close(in);

    std::string why;
    // A spawned daemon is not yet a usable one; owning the bus name is taken as the sign that it
    // is ready.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (secrets_on_bus(&why)) return;
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            // waitpid has reaped it, so the pid may be given to another process and must not be
            // signalled later.
            daemon_ = -1;
            return skip("gnome-keyring-daemon ended at start (" + describe(status) +
                        "): " + slurp(log));
        }
        std::this_thread::sleep_for(20ms);
    }
    // daemon_ stays set here, so the destructor still stops the process.
    skip("gnome-keyring-daemon did not take the Secret Service name within 10 s: " + why + " " +
         slurp(log));
}

void PrivateKeyring::stop_daemon() {
    // The test also guards kill() against -1, which would signal every process this user may
    // signal. Calling this again after a stop does nothing.
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        wait_bounded(daemon_, 5000ms);
    }
    daemon_ = -1;
}

void PrivateKeyring::restart_daemon() {
    stop_daemon();
    // Until the name is released, the old daemon would still look present.
    std::string why;
    // Past 5 s the new daemon is started anyway.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (secrets_on_bus(&why) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    start_daemon();
    ASSERT_FALSE(skipped()) << skip_reason();
}

// Does nothing in the parent, which has no daemon. The folder is not removed here but by the
// parent in enter(), after the child has ended.
PrivateKeyring::~PrivateKeyring() { stop_daemon(); }

// Follows from the XDG_DATA_HOME that enter() gives the child.
fs::path PrivateKeyring::keyrings() const { return dir_ / "data" / "keyrings"; }

std::map<std::string, std::string> PrivateKeyring::files_on_disk() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // With the error code, a folder that does not exist yet yields an empty map instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(keyrings(), ec))
        files[e.path().filename().string()] = slurp(e.path());
    return files;
}

void PrivateKeyring::lock_default_collection() const {
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
    ASSERT_NE(service, nullptr) << (e ? e->message : "");
    SecretCollection* c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &e);
    // A missing default collection returns null without setting an error, hence the text of its
    // own.
    ASSERT_NE(c, nullptr) << (e ? e->message : "no default collection");
    GList* objects = g_list_append(nullptr, c);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &e);
    // Frees only the list's links; the collection is released separately below.
    g_list_free(objects);
    g_object_unref(c);
    g_object_unref(service);
    // The call returns how many objects were locked, and one was passed.
    ASSERT_EQ(locked, 1) << (e ? e->message : "");
}

std::vector<std::string> listed_accounts() {
    const RunResult r = run({"secret-tool", "search", "--all", "service", std::string(SERVICE)});
    std::vector<std::string> accounts;
    std::stringstream lines(r.output);
    std::string line;
    const std::string prefix = "attribute.account = ";
    while (std::getline(lines, line)) {
        // Matches only at the start of a line: "attribute.account = alice" adds "alice". Since
        // run() joins both outputs, it does not matter which one carries the line.
        if (line.rfind(prefix, 0) == 0) accounts.push_back(line.substr(prefix.size()));
    }
    return accounts;
}

}  // namespace kelvorn::secure_store::test

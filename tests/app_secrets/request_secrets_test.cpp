// A password on its way from the page to the facade leaves no copy behind in
// memory that goes back to the allocator: this binary replaces operator new
// and delete, and every block freed while a request runs is searched for it.
#include <malloc.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"
#include "shell/dialogs.hpp"
#include "shell/pool.hpp"
#include "webview/webview.hpp"

namespace {

// What the freed blocks are searched for: each password without its first
// byte, since a move out of a short string leaves the rest of it in place.
std::atomic<bool> searching{false};
std::atomic<int> found{0};
constexpr std::string_view SOUGHT[] = {
    "q7#Mark-1",                                      // short: kept inside the string object itself
    "q7#Mark-2-a-password-long-enough-for-the-heap",  // long: in a buffer of its own
    "q7\"Mark-3!",                                    // written with escapes in the request's JSON
};

void inspect(void* block) noexcept {
    if (!block || !searching.load(std::memory_order_acquire)) return;
    const std::size_t size = ::malloc_usable_size(block);
    for (std::string_view s : SOUGHT)
        if (::memmem(block, size, s.data(), s.size())) found.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace kelvorn::desktop {
namespace {

namespace fs = std::filesystem;

// The passwords as the page's JSON writes them.
constexpr std::string_view WRITTEN[] = {
    "Zq7#Mark-1",
    "Zq7#Mark-2-a-password-long-enough-for-the-heap",
    R"(Zq7\"Mark-3\u0021)",
};

class RequestSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        projection::register_rebuild();
        std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-secrets-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        data_ = tmpl;
    }
    void TearDown() override { fs::remove_all(data_); }

    fs::path data_;
};

TEST_F(RequestSecrets, APasswordLeavesNoCopyInFreedMemory) {
    // The search itself finds a password freed unwiped.
    searching = true;
    {
        std::string left(WRITTEN[1]);
    }
    searching = false;
    ASSERT_GT(found.exchange(0), 0) << "the allocator hook sees nothing";

    // The real logbooks of a data folder, with nothing made yet: every request
    // fails in the facade, after the whole path up to it.
    auto backend = open_logbooks(data_, {[] {}, [](const json::Value&) {}});
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    Shell shell(backend, gate, dialogs, [](const std::string&) {}, pool);
    const std::string kit =
        gate.selected("main", webview::SelectionKind::recovery, (data_ / "kit.json").string()).find("selection")->as_string();

    struct Call {
        std::string command;
        std::string args;
    };
    std::vector<Call> calls;
    for (std::string_view p : WRITTEN) {
        const std::string pw(p);
        auto request = [&](const std::string& body) {
            calls.push_back({"desktop_request", R"({"logbook":"main","request":)" + body + "}"});
        };
        request(R"({"command":"set_lookup","provider":"qrz","username":"u","password":")" + pw + R"("})");
        request(R"({"command":"set_qrz","call":"SP1ABC","key":")" + pw + R"("})");
        request(R"({"command":"set_eqsl","user":"u","password":")" + pw + R"(","nickname":"n"})");
        request(R"({"command":"set_lotw","password":")" + pw + R"(","user":"u"})");
        // Refused by the gate: a kit is saved only through the dialog.
        request(R"({"command":"export_recovery","path":"/k.json","passphrase":")" + pw + R"("})");
        request(R"({"command":"restore_recovery","path":")" + kit + R"(","passphrase":")" + pw +
                R"(","name":"n","backup":null})");
        // Refused by the reader, given twice, and cut short.
        request(R"({"command":"set_lotw","password":")" + pw + R"(","user":"u","extra":1})");
        request(R"({"command":"set_lotw","password":"first )" + pw + R"(","password":")" + pw + R"(","user":"u"})");
        calls.push_back({"desktop_request",
                         R"({"logbook":"main","request":{"command":"set_lotw","password":")" + pw + R"(","user":})"});
        calls.push_back({"save_recovery", R"({"logbook":"main","passphrase":")" + pw + R"("})"});
    }
    for (std::size_t i = 0; i < std::size(WRITTEN); ++i)
        dialogs.answer(DialogAnswer::chosen((data_ / "kit.json").string()));

    std::vector<std::promise<Reply>> replies(calls.size());
    searching = true;
    for (std::size_t i = 0; i < calls.size(); ++i)
        shell.dispatch(calls[i].command, std::move(calls[i].args),
                       [&replies, i](Reply r) { replies[i].set_value(std::move(r)); });
    std::vector<Reply> answers;
    for (auto& r : replies) answers.push_back(r.get_future().get());
    ASSERT_TRUE(pool.wait_idle(std::chrono::seconds(30)));
    searching = false;

    EXPECT_EQ(found.load(), 0) << "a password was freed without being wiped";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_FALSE(answers[i].ok) << answers[i].json;
        for (std::string_view s : SOUGHT) EXPECT_EQ(answers[i].json.find(s), std::string::npos) << answers[i].json;
    }
    backend->prepare_shutdown();
}

}  // namespace
}  // namespace kelvorn::desktop

// The command frame over whatever the page may send: a name, then argument
// text. Every call is answered exactly once with JSON the page can read, and
// nothing reaches a dialog or a worker without the logbooks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/json.hpp"
#include "i18n/i18n.hpp"
#include "shell/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvorn;
    using namespace kelvorn::desktop;
    static webview::Webview gate;
    static ScriptedDialogs dialogs;
    static WorkerPool pool;
    static Shell shell(unavailable_backend(), gate, dialogs, [](const std::string&) {}, pool);
    static bool once = (dialogs.cancel_all(), true);
    (void)once;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\n');
    std::string name = input.substr(0, split);
    std::string args = split == std::string::npos ? "{}" : input.substr(split + 1);
    int answers = 0;
    shell.dispatch(name, args, [&](Reply a) {
        ++answers;
        if (!a.bytes) json::parse(a.json);  // must be readable JSON
    });
    if (answers != 1) std::abort();
    i18n::set_english(false);
    return 0;
}

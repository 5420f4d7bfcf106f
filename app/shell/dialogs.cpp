/*
 * Turns dialog requests into titles and JSON, and answers dialogs from a queue instead of a
 * person. ScriptedDialogs::show records the request, then blocks its thread until answer queues a
 * reply or cancel_all sets the cancelled flag. FifoDialogs feeds that queue: a reader thread turns
 * lines from a FIFO into answers, while show first appends the request to a log file. The recorded
 * requests, the answers and the flag share one mutex and one condition variable.
 */
#include "shell/dialogs.hpp"

#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

std::string_view dialog_title(DialogKind kind) noexcept {
    switch (kind) {
        case DialogKind::open_file: return "Open File";
        case DialogKind::save_file: return "Save File";
        case DialogKind::choose_folder: return "Select Folder";
    }
    return "";
}

// Works character by character, so a multi-byte character counts once toward TITLE_MOST and is
// never cut in half. Control characters, line separators and undecodable bytes each become one
// space: "A\r\nB" gives "A", two spaces, "B".
std::string dialog_title_text(std::string_view given) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < given.size() && characters < TITLE_MOST; ++characters) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(given, pos);
        if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029)
            out += ' ';
        else
            out.append(given, at, pos - at);
    }
    return out;
}

json::Value dialog_request_json(const DialogRequest& request) {
    static constexpr std::string_view KINDS[] = {"open_file", "save_file", "choose_folder"};
    json::Value out = json::Value::object();
    // The enumerator's number is the index, so KINDS must keep the order of DialogKind.
    out.set("kind", json::Value(KINDS[static_cast<int>(request.kind)]));
    out.set("title", json::Value(request.title ? *request.title : std::string(dialog_title(request.kind))));
    json::Value filters = json::Value::array();
    for (const auto& f : request.filters) {
        json::Value filter = json::Value::object();
        filter.set("name", json::Value(f.name));
        json::Value extensions = json::Value::array();
        for (const auto& e : f.extensions) extensions.push(json::Value(e));
        filter.set("extensions", std::move(extensions));
        filters.push(std::move(filter));
    }
    out.set("filters", std::move(filters));
    out.set("suggested_name",
            request.suggested_name ? json::Value(*request.suggested_name) : json::Value());
    out.set("start_folder",
            request.start_folder ? json::Value(request.start_folder->string()) : json::Value());
    return out;
}

DialogAnswer ScriptedDialogs::show(const DialogRequest& request) {
    std::unique_lock lock(mutex_);
    shown_.push_back(request);
    changed_.notify_all();
    // Answers queued before the dialog was shown count too, so this may return without waiting.
    // Cancellation is tested first and wins over queued answers.
    changed_.wait(lock, [&] { return cancelled_ || !answers_.empty(); });
    if (cancelled_) return DialogAnswer::cancelled();
    DialogAnswer a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

void ScriptedDialogs::cancel_all() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
}

void ScriptedDialogs::answer(DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    // Threads in show and in wait_shown wait on the same condition, so waking just one could pick
    // a thread this answer does not help.
    changed_.notify_all();
}

std::vector<DialogRequest> ScriptedDialogs::requests() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void ScriptedDialogs::wait_shown(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return shown_.size() >= count; });
}

}  // namespace kelvorn::desktop

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "json/json.hpp"

namespace kelvorn::desktop {

FifoDialogs::FifoDialogs(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::path fifo = folder_ / "answers";
    // EEXIST passes, so a FIFO already in the folder is reused.
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST)
        throw Error("cannot make the dialog answer FIFO " + fifo.string());
    // Read and write, so that the FIFO never reports its end between writers.
    int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open the dialog answer FIFO " + fifo.string());
    std::thread([this, fd] {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t end;
            // One read may hold several lines or part of one; the unfinished tail stays in
            // pending. "cancel\npath 2f" followed by "746d70\n" gives a cancelled answer, then the
            // path "/tmp".
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // A line matching none of the three forms is dropped and queues no answer.
                if (line == "cancel") {
                    answer(DialogAnswer::cancelled());
                } else if (line == "not-a-path") {
                    answer(DialogAnswer::no_path());
                } else if (line.rfind("path ", 0) == 0) {
                    try {
                        auto bytes = base::hex::decode(std::string_view(line).substr(5));
                        answer(DialogAnswer::chosen(std::string(bytes.begin(), bytes.end())));
                    } catch (const Error&) {
                        // Bad hex still queues an answer, so the waiting dialog does not hang.
                        answer(DialogAnswer::no_path());
                    }
                }
            }
        }
    }).detach();  // lives as long as the process: the FIFO stays open
}

DialogAnswer FifoDialogs::show(const DialogRequest& request) {
    {
        std::lock_guard lock(log_mutex_);
        std::ofstream log(folder_ / "dialogs.jsonl", std::ios::app);
        log << json::to_text(dialog_request_json(request)) << '\n';
    }
    // The block above has closed the log and released its mutex, so the request is readable while
    // this waits and other dialogs can still log theirs.
    return ScriptedDialogs::show(request);
}

}  // namespace kelvorn::desktop

#pragma once
// The native dialogs as the commands see them: a request (kind, filters,
// suggested name, starting folder) and an answer (cancelled, a path as raw
// bytes, or a location that is no path). The window's GTK dialogs and the
// scripted dialogs of the tests both stand behind `Dialogs`.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kelvorn::desktop {

enum class DialogKind : std::uint8_t { open_file, save_file, choose_folder };

// A display name and extensions without the dot; each extension stands for the
// case-sensitive pattern "*.<extension>".
struct Filter {
    std::string name;
    std::vector<std::string> extensions;
    friend bool operator==(const Filter&, const Filter&) = default;
};

struct DialogRequest {
    DialogKind kind = DialogKind::open_file;
    std::vector<Filter> filters;
    std::optional<std::string> suggested_name;
    std::optional<std::filesystem::path> start_folder;
    // The title the dialog shows instead of its kind's own.
    std::optional<std::string> title = std::nullopt;
};

struct DialogAnswer {
    enum class Outcome : std::uint8_t { cancelled, path, not_a_path };
    Outcome outcome = Outcome::cancelled;
    std::string path;  // raw bytes, for Outcome::path

    static DialogAnswer cancelled() { return {}; }
    static DialogAnswer chosen(std::string path) { return {Outcome::path, std::move(path)}; }
    static DialogAnswer no_path() { return {Outcome::not_a_path, {}}; }
};

// The title the window gives each kind of dialog.
std::string_view dialog_title(DialogKind kind) noexcept;
// A title the page gives, as one line of at most TITLE_MOST characters: control
// characters and line breaks become spaces.
inline constexpr std::size_t TITLE_MOST = 200;
std::string dialog_title_text(std::string_view given);

// The request as the scripted dialogs log it: {kind, title, filters [{name,
// extensions}], suggested_name, start_folder}, the folder as text.
json::Value dialog_request_json(const DialogRequest& request);

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows the dialog and blocks the calling worker until it is closed. Never
    // called on the main thread.
    virtual DialogAnswer show(const DialogRequest& request) = 0;
    // Answers every open dialog, and every later one, as cancelled: at shut-down
    // no worker may stay waiting for a dialog.
    virtual void cancel_all() = 0;
};

// Dialogs answered from a script: each request is recorded, and a shown dialog
// waits until an answer is given, so a test can hold one open.
class ScriptedDialogs : public Dialogs {
public:
    DialogAnswer show(const DialogRequest& request) override;
    void cancel_all() override;

    // Answers the oldest waiting dialog, or the next one to be shown.
    void answer(DialogAnswer answer);
    // The requests shown so far, in order.
    std::vector<DialogRequest> requests() const;
    // Waits until `count` dialogs have been shown.
    void wait_shown(std::size_t count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DialogRequest> shown_;
    std::deque<DialogAnswer> answers_;
    bool cancelled_ = false;
};

}  // namespace kelvorn::desktop

namespace kelvorn::desktop {

// The scripted dialogs of the window's test switch: every request is appended
// as one JSON line to "<folder>/dialogs.jsonl", and answers are read as lines
// from the FIFO "<folder>/answers" (made when missing): "cancel", "path <hex
// of the path's bytes>" or "not-a-path". A test holds a dialog open simply by
// not answering yet.
class FifoDialogs : public ScriptedDialogs {
public:
    explicit FifoDialogs(std::filesystem::path folder);
    DialogAnswer show(const DialogRequest& request) override;

private:
    std::filesystem::path folder_;
    std::mutex log_mutex_;
};

}  // namespace kelvorn::desktop

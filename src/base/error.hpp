#pragma once
// The one failure type of the system: a message meant for the user, the chain of
// causes below it, and an optional marker that lets a caller recognise a kind of
// failure without parsing its text.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorn {

class Error : public std::exception {
public:
    explicit Error(std::string message, std::string marker = {});

    // Wraps `cause` under a new outer message; the cause's chain and marker are kept.
    Error(std::string message, const Error& cause);
    // Wraps `cause` under a new outer message with a marker of its own.
    Error(std::string message, const Error& cause, std::string marker);

    // The outermost message alone: what a command hands back to the front end.
    const std::string& message() const noexcept { return chain_.front(); }

    // The messages below the outermost one, outermost first.
    std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

    // Every message of the chain joined with ": ".
    const std::string& full_message() const noexcept { return full_; }

    const std::string& marker() const noexcept { return marker_; }
    bool has_marker(std::string_view m) const noexcept { return !marker_.empty() && marker_ == m; }

    const char* what() const noexcept override { return full_.c_str(); }

    // A copy whose outermost message has `suffix` appended (the reader's position, for example).
    Error with_suffix(std::string_view suffix) const;

private:
    Error() = default;
    std::vector<std::string> chain_;
    std::string marker_;
    std::string full_;
    void rebuild();
};

// A fault of the program itself or of records a peer signed, never a refusal
// of what the operator typed or chose: the page shows it only inside its
// "internal error" line, so its text stays in English. The marker lets the
// command boundary tell it from a refusal.
inline constexpr std::string_view FAULT_MARKER = "internal";
inline Error fault(std::string message) { return Error(std::move(message), std::string(FAULT_MARKER)); }
inline Error fault(std::string message, const Error& cause) {
    return Error(std::move(message), cause, std::string(FAULT_MARKER));
}

}  // namespace kelvorn

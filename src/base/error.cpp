/*
 * Builds an error's chain of messages, outermost first, and the joined text in full_. Whatever
 * changes chain_ must call rebuild() afterwards, or what() shows stale text.
 */
#include "base/error.hpp"

namespace kelvorn {

Error::Error(std::string message, std::string marker) : marker_(std::move(marker)) {
    chain_.push_back(std::move(message));
    rebuild();
}

Error::Error(std::string message, const Error& cause) : marker_(cause.marker_) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(message));
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
    rebuild();
}

// The delegated constructor copies the cause's marker, which is then replaced, even by an empty
// one.
Error::Error(std::string message, const Error& cause, std::string marker) : Error(std::move(message), cause) {
    marker_ = std::move(marker);
}

Error Error::with_suffix(std::string_view suffix) const {
    Error e;
    e.chain_ = chain_;
    // Only the outermost message grows: "a: b" becomes "a!: b".
    e.chain_.front().append(suffix);
    e.marker_ = marker_;
    e.rebuild();
    return e;
}

void Error::rebuild() {
    full_.clear();
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) full_ += ": ";
        full_ += chain_[i];
    }
}

}  // namespace kelvorn

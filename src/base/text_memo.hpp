#pragma once
// What a pure reading makes of a stored text, kept by the exact text for the
// whole process. The rows that every command reads again unchanged (the
// signed settings, the rule packs) are parsed once instead of on each call;
// a row written anew is a new text and is read afresh, whichever connection
// or process wrote it, so a kept value can never stand for what the row no
// longer holds.
//
// `make` must depend on the text alone. A `make` that throws keeps nothing and
// throws again the next time. At `capacity` texts the memo starts over, which
// bounds it however many logbooks the process opens. The lock is never held
// while `make` runs.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelvorn::base {

template <class V>
class TextMemo {
public:
    explicit TextMemo(std::size_t capacity) : capacity_(capacity) {}

    template <class Make>
    std::shared_ptr<const V> get(std::string_view text, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (const auto it = kept_.find(text); it != kept_.end()) return it->second;
        }
        std::shared_ptr<const V> made = std::make_shared<const V>(make(text));
        std::lock_guard lock(mutex_);
        if (kept_.size() >= capacity_) kept_.clear();
        kept_.emplace(std::string(text), made);
        return made;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return kept_.size();
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const V>, Hash, std::equal_to<>> kept_;
};

}  // namespace kelvorn::base

#pragma once
// A value kept in its own allocation, with the copies and comparisons of the
// value itself: what a large alternative of a variant is held in, so that the
// variant costs every holder a pointer and not the largest of its members.
#include <memory>
#include <utility>

namespace kelvorn::base {

template <class T>
class Boxed {
public:
    explicit Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    Boxed& operator=(const Boxed& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    // A box moved from holds nothing: get() is then null.
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(Boxed&&) noexcept = default;

    T* get() noexcept { return value_.get(); }
    const T* get() const noexcept { return value_.get(); }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (!a.value_ || !b.value_) return a.value_ == b.value_;
        return *a.value_ == *b.value_;
    }

private:
    std::unique_ptr<T> value_;
};

}  // namespace kelvorn::base

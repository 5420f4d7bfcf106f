/*
 * Owns a heap block of secret bytes and overwrites it before freeing it. Move assignment, both
 * assign overloads and the destructor release the old block through clear(), so wiping happens in
 * one place. An empty buffer is a null pointer with size zero, which is also the state a
 * moved-from buffer is left in.
 */
#include "base/secret.hpp"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <ostream>
#include <utility>

namespace kelvorn::base {

namespace {
std::uint8_t* copy_of(const void* bytes, std::size_t size) {
    if (size == 0) return nullptr;
    auto* p = new std::uint8_t[size];
    std::memcpy(p, bytes, size);
    return p;
}
}  // namespace

SecretBuffer::SecretBuffer(std::size_t size)
    : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes)
    : data_(copy_of(bytes.data(), bytes.size())), size_(bytes.size()) {}

SecretBuffer::SecretBuffer(std::string_view bytes)
    : data_(copy_of(bytes.data(), bytes.size())), size_(bytes.size()) {}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    // Without this test a self-move would wipe the very bytes it is meant to keep.
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretBuffer::assign(std::span<const std::uint8_t> bytes) {
    // Copy first: if the allocation throws, the old contents stay as they were.
    std::uint8_t* fresh = copy_of(bytes.data(), bytes.size());
    // Since the copy is already made, `bytes` may even point into this buffer.
    clear();
    data_ = fresh;
    size_ = bytes.size();
}

void SecretBuffer::assign(std::string_view bytes) {
    assign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SecretBuffer::clear() noexcept {
    if (data_) {
        // explicit_bzero, unlike memset, is not removed as a dead store before delete.
        ::explicit_bzero(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

void PrintTo(const SecretBuffer& secret, std::ostream* os) {
    *os << "SecretBuffer(" << secret.size() << " bytes, not shown)";
}

}  // namespace kelvorn::base

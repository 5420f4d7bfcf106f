#pragma once
// Keys, passwords and passphrases live only in a SecretBuffer. It cannot be
// copied (a copy would be one more place to wipe), it wipes its bytes before the
// memory goes back to the allocator, and it has no way to be printed: no stream
// operator, no fmt formatter, and test output shows only its size.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>

namespace kelvorn::base {

class SecretBuffer {
public:
    SecretBuffer() noexcept = default;
    // `size` zero bytes, to be filled in place (by a key derivation, a read).
    explicit SecretBuffer(std::size_t size);
    explicit SecretBuffer(std::span<const std::uint8_t> bytes);
    explicit SecretBuffer(std::string_view bytes);

    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    // The source is left empty; its bytes are handed over, never copied.
    SecretBuffer(SecretBuffer&& other) noexcept;
    // The bytes held before are wiped first.
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;

    ~SecretBuffer() { clear(); }

    // Replaces the contents; the previous bytes are wiped.
    void assign(std::span<const std::uint8_t> bytes);
    void assign(std::string_view bytes);

    // Wipes the bytes and releases the memory; the buffer is then empty.
    void clear() noexcept;

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    // For interfaces that take a passphrase as text. The view is only as long-lived
    // as the buffer; whatever it is copied into is no longer wiped.
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// What GoogleTest prints for a SecretBuffer in a failure message: only its size.
// Without it, GoogleTest would dump the object's bytes.
void PrintTo(const SecretBuffer& secret, std::ostream* os);

}  // namespace kelvorn::base

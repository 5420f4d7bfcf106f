#pragma once
// What the recovery suites share: a fixed authority key, a hand-made kit whose
// file text is known byte for byte, a scratch folder, and the Argon2 seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "recovery/kit.hpp"

namespace kelvorn::recovery::testing {

// RFC 8032's first test key.
inline constexpr std::string_view SECRET = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view AUTHORITY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Its second test key.
inline constexpr std::string_view OTHER_SECRET =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr std::string_view OTHER_AUTHORITY =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
inline constexpr std::string_view COLLECTION = "5f0c6d7e-8a9b-4c1d-9e2f-3a4b5c6d7e8f";
inline constexpr std::string_view PASSPHRASE = "correct horse battery staple";
inline constexpr std::string_view CREATED_AT = "2025-03-01T18:04:05Z";

inline base::Uuid collection() { return base::Uuid::parse(COLLECTION); }

// A kit as a reader sees it; nothing in it is sealed for real.
inline Kit sample_kit() {
    Kit k;
    k.header.format = std::string(FORMAT);
    k.header.collection = collection();
    k.header.authority = std::string(AUTHORITY);
    k.header.fingerprint = "21fe31dfa154a261626bf854";
    k.header.created_at = std::string(CREATED_AT);
    k.header.kdf = Kdf{"argon2id", "AAECAwQFBgcICQoLDA0ODw==", 65536, 3, 1};
    k.header.nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";
    k.sealed = "c2VhbGVk";
    return k;
}

// The file text of sample_kit(), as written.
inline constexpr std::string_view SAMPLE_TEXT = R"({
  "format": "kelvorn.recovery-kit/1",
  "collection": "5f0c6d7e-8a9b-4c1d-9e2f-3a4b5c6d7e8f",
  "authority": "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
  "fingerprint": "21fe31dfa154a261626bf854",
  "created_at": "2025-03-01T18:04:05Z",
  "kdf": {
    "algorithm": "argon2id",
    "salt": "AAECAwQFBgcICQoLDA0ODw==",
    "memory_kib": 65536,
    "iterations": 3,
    "parallelism": 1
  },
  "nonce": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
  "sealed": "c2VhbGVk"
})";

// The outer message, or "" when `f` succeeds.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("kelvorn-recovery-" + base::Uuid::v4().to_string());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Counts the Argon2 computations while it lives. Unless `real`, the computation
// is skipped and the key is all zeros (a derivation that succeeds at no cost, so
// an accepted kit then fails at authentication), or `fail_with` is returned.
class CountedArgon2 {
public:
    explicit CountedArgon2(bool real = false, int fail_with = 0) {
        calls_ = 0;
        real_ = real;
        fail_with_ = fail_with;
        previous_ = set_argon2(&counted);
    }
    ~CountedArgon2() { set_argon2(previous_); }
    CountedArgon2(const CountedArgon2&) = delete;
    CountedArgon2& operator=(const CountedArgon2&) = delete;

    int calls() const { return calls_.load(); }
    static inline std::uint32_t last_memory = 0, last_iterations = 0, last_parallelism = 0;
    static inline std::size_t last_salt = 0;

private:
    static inline std::atomic<int> calls_{0};
    static inline bool real_ = false;
    static inline int fail_with_ = 0;
    Argon2Function previous_;

    static int counted(std::uint32_t t, std::uint32_t m, std::uint32_t p, const void* pwd, std::size_t pwdlen,
                       const void* salt, std::size_t saltlen, void* hash, std::size_t hashlen) {
        ++calls_;
        last_memory = m;
        last_iterations = t;
        last_parallelism = p;
        last_salt = saltlen;
        if (fail_with_ != 0) return fail_with_;
        if (real_) return argon2id_raw(t, m, p, pwd, pwdlen, salt, saltlen, hash, hashlen);
        std::memset(hash, 0, hashlen);
        return 0;
    }
};

}  // namespace kelvorn::recovery::testing

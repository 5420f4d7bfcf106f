#pragma once
// Small record types and helpers shared by the crypto tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"

namespace kelvorn::crypto::test {

// A key and a signature of the right lengths, for documents that are only read.
inline const std::string KEY(64, 'a');
inline const std::string SIG(128, 'b');

// A body whose declared member order differs from the canonical one, with an
// optional member written as null and a list, so that every rule of the
// canonical form shows in its bytes.
struct Note {
    std::string text;
    std::uint64_t count = 0;
    std::optional<std::string> label;
    std::vector<std::string> items;

    static Note read(json::Input& in) {
        static constexpr json::FieldRule fields[] = {
            {"text", true, false}, {"count", true, false}, {"label", false, true}, {"items", false, true}};
        static constexpr json::RecordShape shape{"struct Note", fields};
        Note n;
        json::read_record(in, shape, [&](std::size_t i) {
            switch (i) {
                case 0: in.read_string(n.text, "a string"); break;
                case 1: n.count = in.read_unsigned(UINT64_MAX, "u64"); break;
                case 2:
                    if (!in.take_null()) n.label = in.read_string();
                    break;
                default: json::read_list(in, [&] { n.items.push_back(in.read_string()); });
            }
        });
        return n;
    }

    void write(json::Writer& w) const {
        w.begin_object();
        w.member("text", text);
        w.key("count");
        w.u64(count);
        w.key("label");
        if (label)
            w.string(*label);
        else
            w.null();
        w.key("items");
        w.begin_array();
        for (const auto& i : items) w.string(i);
        w.end_array();
        w.end_object();
    }

    friend bool operator==(const Note&, const Note&) = default;
};

inline Note sample_note() {
    return Note{"Zażółć\tgęślą /jaźń", 18446744073709551615u, std::nullopt, {"b", "a"}};
}

// A body the writers cannot finish: its object is never closed.
struct Broken {
    static Broken read(json::Input& in) {
        in.skip_value();
        return {};
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.key("open");
        w.boolean(true);
    }
};

// RFC 8032 section 7.1, TEST 1: a published key pair, no secret of anyone's.
inline constexpr std::string_view RFC_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view RFC_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline std::string message_of(std::string_view tag, std::string_view canonical_body) {
    std::string m(tag);
    m.push_back('\0');
    m.append(canonical_body);
    return m;
}

inline std::string text_of(const base::SecretBuffer& s) { return std::string(s.view()); }

inline std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The message of the error `f` throws, or "" when it throws none.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "";
}

// True when `f` fails with an error of the Ed25519 layer.
template <class F>
bool ed25519_fails(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.has_marker(ED25519_ERROR);
    }
    return false;
}

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvorn-crypto-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(std::string_view name, std::string_view bytes = {}) const {
        auto p = (path_ / name).string();
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    std::string path(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct Run {
    int status = -1;
    std::string out;
};

// Runs a command of the test itself (arguments are ours, quoted by the caller),
// feeding `input` to its standard input when given, else reading its output.
inline Run run(const std::string& command) {
    Run r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

inline int run_with_input(const std::string& command, std::string_view input) {
    FILE* p = ::popen(command.c_str(), "w");
    if (!p) return -1;
    std::fwrite(input.data(), 1, input.size(), p);
    return ::pclose(p);
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace kelvorn::crypto::test

// The envelope reader over arbitrary JSON bytes: it either refuses with an Error
// or gives an envelope that every writer turns into a text the reader gives back
// unchanged, and whose check fails cleanly instead of crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"

namespace {

using namespace kelvorn;

struct Body {
    std::string name;
    std::uint64_t count = 0;
    std::optional<std::string> note;
    std::vector<std::uint64_t> parts;

    static Body read(json::Input& in) {
        static constexpr json::FieldRule fields[] = {
            {"name", true, false}, {"count", true, false}, {"note", false, true}, {"parts", false, true}};
        static constexpr json::RecordShape shape{"struct Body", fields};
        Body b;
        json::read_record(in, shape, [&](std::size_t i) {
            switch (i) {
                case 0: in.read_string(b.name, "a string"); break;
                case 1: b.count = in.read_unsigned(UINT64_MAX, "u64"); break;
                case 2:
                    if (!in.take_null()) b.note = in.read_string();
                    break;
                default: json::read_list(in, [&] { b.parts.push_back(in.read_unsigned(UINT64_MAX, "u64")); });
            }
        });
        return b;
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("name", name);
        w.key("count");
        w.u64(count);
        w.key("note");
        if (note)
            w.string(*note);
        else
            w.null();
        w.key("parts");
        w.begin_array();
        for (auto p : parts) w.u64(p);
        w.end_array();
        w.end_object();
    }
    friend bool operator==(const Body&, const Body&) = default;
};

using Envelope = crypto::Signed<Body>;

void same_or_die(const Envelope& a, const Envelope& b) {
    if (!(a == b)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<Envelope> env;
    try {
        env = Envelope::from_bytes(bytes);
    } catch (const Error&) {
    }
    // The list reader and the buffered reader see the same element.
    try {
        auto list = crypto::signed_list_from_bytes<Body>(bytes);
        for (const auto& e : list) same_or_die(e, Envelope::from_text(json::compact(e)));
    } catch (const Error&) {
    }
    if (!env) return 0;

    same_or_die(*env, Envelope::from_bytes(json::compact(*env)));
    same_or_die(*env, Envelope::from_bytes(crypto::canonical(*env)));
    same_or_die(*env, Envelope::from_bytes(json::pretty(*env)));
    same_or_die(*env, Envelope::from_content(json::parse(bytes)));
    same_or_die(*env, Envelope::from_content(json::to_value(*env)));

    // Whatever the signer and signature texts hold, checking ends in an Error.
    try {
        env->verify(env->signer, crypto::tag::event);
    } catch (const Error&) {
    }
    return 0;
}

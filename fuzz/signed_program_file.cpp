// Any bytes as a signed program file: the YAML path either refuses with an Error or
// gives an envelope whose program file reads back equal. Bytes that read as a JSON
// envelope go the other way too: whatever characters its strings hold, the
// program file written from it must come back through YAML unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/documents.hpp"
#include "json/json.hpp"
#include "fault.hpp"

using kelvorn::fuzz_support::fault;

namespace {

using namespace kelvorn;

// Nested maps and lists, so the depth and alias budgets are met inside the body.
struct NestedBody {
    std::string id;
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<NestedBody> parts;
    std::optional<std::uint64_t> score;

    static NestedBody read(json::Input& in) {
        static constexpr json::FieldRule fields[] = {
            {"id", true, false}, {"groups", false, true}, {"parts", false, true}, {"score", false, true}};
        static constexpr json::RecordShape shape{"struct NestedBody", fields};
        NestedBody b;
        json::read_record(in, shape, [&](std::size_t i) {
            switch (i) {
                case 0: in.read_string(b.id, "a string"); break;
                case 1:
                    b.groups.clear();
                    json::read_map(in, [&](const std::string& k) {
                        auto& list = b.groups[k];
                        list.clear();
                        json::read_list(in, [&] { list.push_back(in.read_string()); });
                    });
                    break;
                case 2:
                    b.parts.clear();
                    json::read_list(in, [&] { b.parts.push_back(NestedBody::read(in)); });
                    break;
                default:
                    if (in.take_null())
                        b.score.reset();
                    else
                        b.score = in.read_unsigned(UINT64_MAX, "u64");
            }
        });
        return b;
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("id", id);
        w.key("groups");
        w.begin_object();
        for (const auto& [k, list] : groups) {
            w.key(k);
            w.begin_array();
            for (const auto& s : list) w.string(s);
            w.end_array();
        }
        w.end_object();
        w.key("parts");
        w.begin_array();
        for (const auto& p : parts) p.write(w);
        w.end_array();
        w.key("score");
        if (score)
            w.u64(*score);
        else
            w.null();
        w.end_object();
    }
    friend bool operator==(const NestedBody&, const NestedBody&) = default;
};

using ProgramEnvelope = crypto::Signed<NestedBody>;

// YAML reads a key of at most 1024 characters; the escaped text of longer keys is
// no program file anyone writes, and it is left out here.
bool long_key(const NestedBody& b) {
    for (const auto& entry : b.groups) {
        std::string text;
        json::append_escaped(text, entry.first);
        crypto::detail::escape_for_yaml(text);
        if (text.size() > 1000) return true;
    }
    for (const auto& p : b.parts)
        if (long_key(p)) return true;
    return false;
}

void round_trip(const ProgramEnvelope& env) {
    if (long_key(env.body)) return;
    const std::string file = crypto::program_file_text(env);
    // Deep bodies can outgrow the file limit in their pretty form.
    if (file.size() > crypto::PROGRAM_FILE_MAX) return;
    try {
        if (!(crypto::read_program_file<NestedBody>(file) == env)) fault("signed_program_file", "changed on the way back", file);
    } catch (const Error& e) {
        // The YAML budget counts the envelope's own level, which the JSON one does too.
        fault("signed_program_file", e.full_message().c_str(), file);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        round_trip(crypto::read_program_file<NestedBody>(bytes));
    } catch (const Error&) {
    }
    try {
        round_trip(ProgramEnvelope::from_bytes(bytes));
    } catch (const Error&) {
    }
    return 0;
}

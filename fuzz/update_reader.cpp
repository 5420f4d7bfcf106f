// Any bytes as the update endpoint's answer and as the saved update state: only
// kelvorn::Error escapes, the state comes back equal from every written form,
// the answer's readers of text, bytes and content agree, and a version that
// splits into numbers splits the same once written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "record_reader.hpp"
#include "update/update.hpp"

namespace update = kelvorn::update;
using kelvorn::fuzz_support::attempt;
using kelvorn::fuzz_support::check_record;
using kelvorn::fuzz_support::fault;

namespace {

constexpr const char* TARGET = "update_reader";

void check_answer(const std::string& doc) {
    std::string text_error, bytes_error;
    auto text = attempt<update::Answer>([&] { return update::Answer::from_text(doc); }, text_error);
    auto bytes = attempt<update::Answer>([&] { return kelvorn::json::read_bytes<update::Answer>(doc); }, bytes_error);
    if (text.has_value() != bytes.has_value()) fault(TARGET, "Answer", "text and bytes readers differ", doc);
    if (!text) return;
    if (text->version != bytes->version || text->url != bytes->url)
        fault(TARGET, "Answer", "text and bytes readers give different answers", doc);
    // What the text reader takes parses as a tree, and its content reads the same.
    std::string content_error;
    auto content = attempt<update::Answer>(
        [&] { return kelvorn::json::read_content<update::Answer>(kelvorn::json::parse(doc)); }, content_error);
    if (!content) fault(TARGET, "Answer", "buffered content refuses what the text reader takes", content_error);
    if (content->version != text->version || content->url != text->url)
        fault(TARGET, "Answer", "the readers give different answers", doc);

    // The state a successful check would keep, and the view the page gets.
    update::State state;
    state.latest = text->version;
    state.url = text->url;
    const update::Update view = update::view(state);
    if (view.newer && !text->version) fault(TARGET, "Answer", "newer without a version", doc);
    if (update::State::from_text(kelvorn::json::compact(state)) != state)
        fault(TARGET, "Answer", "the state of an answer does not read back", doc);
}

void check_parts(const std::string& doc) {
    const auto p = update::parts(doc);
    if (!p) return;
    const std::string written = std::to_string((*p)[0]) + "." + std::to_string((*p)[1]) + "." + std::to_string((*p)[2]);
    if (update::parts(written) != p) fault(TARGET, "parts", "a split version does not split the same again", doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    check_record<update::State>(TARGET, "State", doc);
    std::string error;
    (void)attempt<update::State>([&] { return update::State::from_text(doc); }, error);
    check_answer(doc);
    check_parts(doc);
    return 0;
}

#pragma once
// Signed documents whose bodies other modules own: rule packs, presets, backup
// manifests and discovery announcements. Their JSON text, JSON bytes, buffered
// content and list readers are the envelope's own (crypto.hpp) with the body
// kind's reader; what only some kinds have is here: an envelope owned through a
// pointer, the YAML path of program files and the pretty program file.
//
// Everything is generic over the body kind T, which brings
//     static T read(json::Input&);      // JSON and YAML sources alike
//     void write(json::Writer&) const;  // the pretty writer included
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "yaml/yaml.hpp"

namespace kelvorn::crypto {

// A program file holds 1 to 65,536 bytes.
inline constexpr std::size_t PROGRAM_FILE_MAX = 65536;

// Refuses a text that is empty or longer than PROGRAM_FILE_MAX with the program
// file's size message, in the language of the moment.
void check_program_file_size(std::string_view text);

namespace detail {
// Rewrites the characters that a YAML reader refuses (U+007F, U+0080 to U+009F,
// U+FFFE, U+FFFF) or folds as line breaks (U+0085, U+2028, U+2029) as \u escapes.
// Only for JSON text: structure is ASCII, so such bytes stand inside strings,
// where the escape reads back as the same character.
void escape_for_yaml(std::string& json_text);
}  // namespace detail

// One envelope from buffered content, owned by the caller. The pointer is made
// only once the read has succeeded.
template <class T>
std::unique_ptr<Signed<T>> owned_signed_from_content(const json::Value& content) {
    Signed<T> envelope = Signed<T>::from_content(content);
    return std::make_unique<Signed<T>>(std::move(envelope));
}

// One envelope as the whole of a YAML text (one document; flow style covers JSON).
// A text longer than `max_bytes` is refused before the YAML parser sees it. There
// is no positional form: a sequence is refused as "struct Signed". Scalars are
// texts as written, so a signer of digits keeps its leading zero.
template <class T>
Signed<T> signed_from_yaml(std::string_view text, std::size_t max_bytes) {
    return yaml::read<Signed<T>>(text, max_bytes);
}

// A signed program file: its size is checked first, then it is read through YAML.
template <class T>
Signed<T> read_program_file(std::string_view text) {
    check_program_file_size(text);
    return signed_from_yaml<T>(text, PROGRAM_FILE_MAX);
}

// The signed program file: the envelope as pretty JSON ("body", "signer",
// "signature", two-space indentation, no final line break), with the body written
// one level deeper by its own writer. The file is read back through YAML only, so
// the characters YAML would refuse or fold are written as their JSON escapes:
// the envelope read back is equal and its signature still verifies. The body
// writer's error is passed on, and nothing is returned with it.
template <class T>
std::string program_file_text(const Signed<T>& envelope) {
    json::PrettyWriter w;
    envelope.write(w);
    std::string text = w.take();
    detail::escape_for_yaml(text);
    return text;
}

}  // namespace kelvorn::crypto

// Files as text in the character set the user names, the samples that let the
// user judge it, and the names and stamps of written files.
#include <time.h>

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::adif {

namespace {

// Counted in characters, not bytes: a sample of 48 two-byte letters takes 96 bytes, and no letter
// is cut in half.
constexpr std::size_t SAMPLE_CHARACTERS = 48;

// The first `n` characters of `text`.
std::string_view first_characters(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) unicode::next_character(text, pos);
    return text.substr(0, pos);
}

}  // namespace

// The base is initialised before path_, so the message has read shown_path by the time it is moved
// from.
NotUtf8::NotUtf8(std::string shown_path)
    : Error(fmt::format("{} is not UTF-8 text; it was probably written in a national code page such as "
                        "Windows-1250, and guessing which one would quietly rewrite callsigns and notes. "
                        "Re-export it as UTF-8 or name its encoding.",
                        shown_path),
            std::string(NOT_UTF8_MARKER)),
      path_(std::move(shown_path)) {}

std::string decode(std::string_view bytes, std::string_view label) {
    std::optional<std::string> text = unicode::decode_single_byte(bytes, label, unicode::Unmapped::stop);
    if (!text) throw Error(i18n::format("plik nie jest poprawnym tekstem w kodowaniu {}", "the file is not valid {} text", label));
    return std::move(*text);
}

// An empty label means UTF-8. Any other set is decoded before the byte order mark is looked for,
// since those three bytes may be ordinary characters there.
std::string read_file_as(const std::filesystem::path& path, std::string_view label) {
    std::string bytes;
    try {
        bytes = base::read_file(path, MAX_FILE_BYTES);
    } catch (const Error& e) {
        throw Error(i18n::format("nie można odczytać {}", "cannot read {}", base::shown_path(path)), e);
    }
    if (!label.empty() && !unicode::equal_ascii_nocase(label, "utf-8")) return decode(bytes, label);
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    // Checked here so that what is returned without decoding is known to be UTF-8.
    if (!base::valid_utf8(bytes)) throw NotUtf8(base::shown_path(path));
    return bytes;
}

// Ranks the samples by how many other offered sets would read the same bytes differently, because
// a sample that reads alike in all of them cannot show whether the label is right. For a label
// that is not offered, the order stays and only the limit applies.
std::vector<std::string> telling_first(std::vector<std::string> samples, std::string_view label, std::size_t limit) {
    const std::span<const std::string_view> offered = unicode::single_byte_labels();
    if (std::find(offered.begin(), offered.end(), label) == offered.end()) {
        if (samples.size() > limit) samples.resize(limit);
        return samples;
    }
    // The byte of each character the set maps from 0x80 up, to write a sample
    // back in its bytes.
    std::map<std::string, char, std::less<>> bytes_of;
    // A byte that does not decode gets no entry, and emplace keeps the lowest byte when two give
    // the same character.
    for (int b = 0x80; b <= 0xFF; ++b)
        if (std::optional<std::string> c = unicode::decode_single_byte(std::string(1, static_cast<char>(b)), label))
            bytes_of.emplace(std::move(*c), static_cast<char>(b));
    const auto differing = [&](const std::string& sample) {
        std::string bytes;
        for (std::size_t pos = 0; pos < sample.size();) {
            const std::size_t at = pos;
            (void)unicode::next_character(sample, pos);
            const std::string_view c = std::string_view(sample).substr(at, pos - at);
            if (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x80) {
                bytes += c[0];
                continue;
            }
            const auto found = bytes_of.find(c);
            // A character the set cannot write leaves no bytes to compare, so the sample scores 0
            // and sorts behind those that tell something.
            if (found == bytes_of.end()) return std::size_t{0};
            bytes += found->second;
        }
        std::size_t n = 0;
        // A set that cannot decode the bytes yields an empty optional, which is unequal to the
        // sample and so counts as different. With three other sets, one failing, one agreeing and
        // one reading other letters, n is 2.
        for (const std::string_view other : offered)
            if (other != label && unicode::decode_single_byte(bytes, other) != sample) ++n;
        return n;
    };
    std::vector<std::pair<std::size_t, std::string>> scored;
    scored.reserve(samples.size());
    for (std::string& s : samples) {
        const std::size_t n = differing(s);
        scored.emplace_back(n, std::move(s));
    }
    // Stable, so equal scores keep the order given: scores 0, 3, 1, 3 come out as the second,
    // fourth, third and first sample.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (auto& [n, s] : scored) {
        if (out.size() == limit) break;
        out.push_back(std::move(s));
    }
    return out;
}

void Samples::offer(std::string_view value) {
    if (full() || unicode::is_ascii(value)) return;
    // Trimmed before the cut, so white space uses up none of the characters; long values that
    // share their beginning then count as one sample.
    const std::string_view cut = first_characters(unicode::trim(value), SAMPLE_CHARACTERS);
    for (const std::string& s : texts_)
        if (s == cut) return;
    texts_.emplace_back(cut);
}

void Samples::add(const model::Qso& q) {
    if (full()) return;
    // The members of a contact's JSON form in byte order of their keys: band,
    // call, comment, end_utc, fields, frequency_hz, gridsquare, mode,
    // my_gridsquare, operator, references (code, program, side), rst_rcvd,
    // rst_sent, start_utc, station_callsign, submode.
    offer(q.band);
    // The order of these calls decides which values are kept, as offer ignores whatever comes once
    // the samples are full.
    offer(q.call);
    offer(q.comment);
    if (q.end_utc) offer(*q.end_utc);
    for (const auto& [name, value] : q.fields) offer(value);
    offer(q.gridsquare);
    offer(q.mode);
    offer(q.my_gridsquare);
    offer(q.operator_);
    for (const model::Reference& r : q.references) {
        offer(r.code);
        offer(r.program);
    }
    offer(q.rst_rcvd);
    offer(q.rst_sent);
    offer(q.start_utc);
    offer(q.station_callsign);
    offer(q.submode);
}

std::vector<std::string> samples(std::span<const model::Qso> qsos, std::size_t limit) {
    Samples samples(limit);
    for (const model::Qso& q : qsos) {
        if (samples.full()) break;
        samples.add(q);
    }
    return samples.take();
}

std::string creation_stamp(std::int64_t unix_seconds) {
    const auto t = static_cast<time_t>(unix_seconds);
    struct tm utc {};
    // A time whose year does not fit struct tm gives an empty stamp; 0 gives "19700101 000000", in
    // UTC.
    if (::gmtime_r(&t, &utc) == nullptr) return {};
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%d %H%M%S", &utc));
}

// With date "20240101" and count 5, the logbook "My log/2" becomes "My_log_2_20240101_5-QSO.adi".
// The date is inserted unchanged.
std::string file_name(std::string_view logbook, std::string_view date, std::optional<std::uint64_t> count) {
    std::string name;
    name.reserve(logbook.size());
    for (std::size_t pos = 0; pos < logbook.size();) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(logbook, pos);
        if (c && (*c == U'-' || unicode::is_alphanumeric(*c)))
            name.append(logbook, at, pos - at);
        else
            name += '_';
    }
    // Strips the outer underscores: "__SP1__" has first 2 and last 4, so three characters are
    // kept. A name of underscores alone becomes empty and takes the default below.
    const std::size_t first = name.find_first_not_of('_');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('_') - first + 1);
    if (name.empty()) name = "kelvorn";
    std::string out = fmt::format("{}_{}", name, date);
    // Tests whether a count was given, not its value: zero still adds "_0-QSO".
    if (count) out += fmt::format("_{}-QSO", *count);
    out += ".adi";
    return out;
}

}  // namespace kelvorn::adif

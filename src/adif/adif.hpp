#pragma once
// Contacts as ADIF 3.1.5 text in the tagged ".adi" form, both ways.
//
// Writing: every field is `<NAME:LEN>value` with LEN the value's length in
// bytes, so "<", ">" and line breaks inside a value are read back as they were
// by any reader that follows the lengths. Exports, backups and the
// confirmation services write through export_for.
//
// Reading: every place where ADIF text enters the program goes through
// parse_records (the import, the WSJT-X logger, the LoTW, eQSL and QRZ
// readers). It splits the text into records and hands each to build, which
// makes a validated Qso of it or says why not. A fault of the text as a whole
// (an unclosed "<", a length that reaches no field) fails the whole reading;
// a fault of one record only skips that record, with its reason. Cabrillo
// lines reach build through the cabrillo module.
//
// Every message here is English only: the page maps the few it explains.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"

namespace kelvorn::adif {

// ---- writing ----------------------------------------------------------------------

// The whole ADIF text of `qsos`, in their order: a header with `created`
// ("%Y%m%d %H%M%S" in UTC, see creation_stamp; the CREATED_TIMESTAMP field is
// left out when empty) and one line per contact. `preferred_sig` names the
// program written as the SIG / MY_SIG pair where a contact has a reference of
// it. Never fails and checks nothing: the contacts are expected to have passed
// Qso::validate.
std::string export_for(std::span<const model::Qso* const> qsos, std::string_view created,
                       const std::optional<std::string>& preferred_sig);
std::string export_for(const std::vector<model::Qso>& qsos, std::string_view created,
                       const std::optional<std::string>& preferred_sig);
// One contact's line of export_for ("<EOR>\n" included), appended to `out`:
// export_for's text is what it writes for no contact followed by these lines,
// so a caller can write the lines when it has the contacts at hand and put the
// text together in another order later. The extra fields whose names begin
// with `dropped_prefix` (none when it is empty) are left out, as if the line
// were written for a copy that lacks them.
void append_line(std::string& out, const model::Qso& qso, const std::optional<std::string>& preferred_sig,
                 std::string_view dropped_prefix);

// The CREATED_TIMESTAMP of a file written at `unix_seconds`: "%Y%m%d %H%M%S"
// in UTC ("20240501 120000"); empty for an instant the C library cannot break
// down.
std::string creation_stamp(std::int64_t unix_seconds);

// The name the save dialog suggests for an export of a logbook named
// `logbook` on `date` ("%Y-%m-%d"): every character that is not a letter or
// digit of any script (unicode::is_alphanumeric) or "-" becomes "_", "_" is
// stripped from both ends ("kelvorn" when nothing is left), then "_", the
// date, "_{count}-QSO" when a count is given, and ".adi":
// "Zawody_2024_SP_2024-03-07_120-QSO.adi".
std::string file_name(std::string_view logbook, std::string_view date, std::optional<std::uint64_t> count);

// Appends `<NAME:LEN>value` to `out`; nothing when the value is empty.
void adi_field(std::string& out, std::string_view name, std::string_view value);

// A frequency in Hz as ADIF megahertz: whole megahertz without a point,
// otherwise up to six decimals with trailing zeros removed: 7000000 -> "7",
// 14074000 -> "14.074", 135700 -> "0.1357".
std::string megahertz(std::uint64_t hz);

// An RFC 3339 UTC instant as the ADIF date (YYYYMMDD) and time (HHMMSS);
// either part is empty when the text is too short for it or would be cut
// inside a character. Fractions of a second and the zone are dropped.
std::pair<std::string, std::string> split_instant(std::string_view instant);

// Appends what a confirmation service keys a contact by: CALL, QSO_DATE and
// TIME_ON (split_instant of the start), BAND, MODE, SUBMODE and FREQ, each
// left out when empty.
void adi_contact_key(std::string& out, const model::Qso& q);

// The SIG program chosen for one side of a contact: none, a program name
// (upper case; every reference of that program and side belongs to the pair),
// or the position of the one reference in `Qso::references` that does.
using SigChoice = std::variant<std::monostate, std::string, std::size_t>;

SigChoice sig_pair(const model::Qso& qso, model::Side side, const std::optional<std::string>& preferred);

// ---- reading ----------------------------------------------------------------------

// One record as read: field name (trimmed, upper case) to its value exactly as
// written, never empty. A name occurs once; a later field of the same name in
// one record replaces the earlier value.
using RecordMap = std::map<std::string, std::string, std::less<>>;

// A record that was not imported.
struct Skipped {
    std::uint64_t record = 0;         // 1-based, among all records of the text (or QSO lines of a Cabrillo log)
    std::optional<std::string> call;  // the record's CALL as read, when it has one
    std::string reason;               // the builder's error with its causes (Error::full_message)

    // {"record", "call" (null when none), "reason"}.
    void write(json::Writer& w) const;
    friend bool operator==(const Skipped&, const Skipped&) = default;
};

// What reading a text gave.
struct Import {
    std::vector<model::Qso> qsos;     // in file order
    std::vector<Skipped> skipped;     // in file order
    std::map<std::string, std::string> header;
};

struct Records {
    Import import;
    // One per entry of import.qsos: the record's TIME_ON had exactly 4 bytes
    // (hours and minutes only), so its seconds are not known.
    std::vector<bool> minute_only;
};

// Where a reading hands each record as soon as it is read, so that a caller
// that keeps only some of the contacts never holds all of a file's contacts.
class Sink {
public:
    virtual ~Sink() = default;
    // `minute_only`: the record's TIME_ON had exactly 4 bytes. The sink takes
    // what it keeps from `qso`; the reader drops the rest.
    virtual void qso(model::Qso&& qso, bool minute_only) = 0;
    virtual void skipped(Skipped skipped) = 0;
};

// What build does with a record that carries no OPERATOR: a file's contact
// was operated by its station, so `station` fills in the station's call;
// `left_empty` checks the contact with the station's call there, then leaves
// it empty for a caller that completes it from elsewhere.
enum class MissingOperator { station, left_empty };

// parse_records into a sink, record by record in file order; the header is
// returned at the end. When the text turns out to be no ADIF the error comes
// after some records were handed over: the caller then drops them all.
std::map<std::string, std::string> parse_into(std::string_view text, std::string_view station_override,
                                              bool require_station_callsign, Sink& sink,
                                              MissingOperator missing_operator = MissingOperator::station);

// Reads the whole text. `station_override` is handed to build for every record
// (it may be empty). With `require_station_callsign` a record without a
// non-blank STATION_CALLSIGN is skipped with "missing explicit
// STATION_CALLSIGN" instead of being built. Throws kelvorn::Error when the
// text is no ADIF: then nothing of it was read.
Records parse_records(std::string_view text, std::string_view station_override, bool require_station_callsign,
                      MissingOperator missing_operator = MissingOperator::station);

// parse_records without the flag; the minute-only flags are dropped.
Import parse(std::string_view text, std::string_view station_override);

// The reason of a record that names no owner, exactly: the import counts the
// skipped records whose reason equals it (no_owner(), in the current language)
// and asks for a call sign.
inline constexpr std::string_view NO_OWNER =
    "the file names no STATION_CALLSIGN or OPERATOR, so say whose log it is when importing";
std::string no_owner();

// Turns one record into a validated contact: core fields, start and end,
// frequency and band, references from the SIG pairs, the *_REF fields and
// IOTA, grid locators, extra fields, then Qso::validate. When the record has
// neither STATION_CALLSIGN nor OPERATOR the station is `station_override`
// upper-cased, and with that empty it fails with NO_OWNER. Throws
// kelvorn::Error with the reason.
model::Qso build(RecordMap record, std::string_view station_override);

// An ADIF date (8 digits) and time (4 or 6 digits) as "YYYY-MM-DDTHH:MM:SSZ";
// no calendar check (Qso::validate makes it).
std::string instant(std::string_view date, std::string_view time);

// The value an extra field keeps: CR LF as LF, other C0 controls but TAB and
// LF and the C1 range dropped, cut to 4096 bytes on a character boundary, not
// trimmed; nothing when what is left is blank.
std::optional<std::string> kept(std::string_view value);

// The national WWFF programme a WWFF code names ("spff-0001" -> "SPFF"): the
// part before the first "-", upper-cased, when it is 4 bytes, ends in "FF",
// starts with two ASCII letters or digits and something follows the "-".
std::optional<std::string> wwff_program(std::string_view code);

// Station call, call, band upper-cased, mode and start instant joined by "|":
// two contacts with the same key are one contact to an import.
std::string duplicate_key(const model::Qso& qso);
// The same into `out`, whose buffer is reused.
void duplicate_key_into(const model::Qso& qso, std::string& out);

// ---- files and character sets -------------------------------------------------------

// The marker of NotUtf8: the import recognises it by this, not by the text.
inline constexpr std::string_view NOT_UTF8_MARKER = "adif-not-utf8";

// UTF-8 was asked for and the file is not UTF-8. The one message of the
// program that says "not UTF-8", which the page explains at length.
class NotUtf8 : public Error {
public:
    explicit NotUtf8(std::string shown_path);
    const std::string& shown_path() const noexcept { return path_; }

private:
    std::string path_;
};

// The largest file read_file_as reads: far above any log the event limit
// admits, so that a wrong pick cannot exhaust memory.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 30;

// The whole file as UTF-8 text. An empty label or "utf-8" (ASCII case
// ignored): a leading byte-order mark is dropped and the rest must be UTF-8
// (NotUtf8 otherwise). Any other label decodes every byte with `decode`.
// A file that cannot be read fails with "cannot read {path}" over the cause.
std::string read_file_as(const std::filesystem::path& path, std::string_view label);

// `bytes` in the single-byte character set of `label`, one of
// "iso-8859-2", "windows-1250", "windows-1251", "windows-1252",
// "windows-1257" exactly ("unsupported encoding {label}" otherwise); a byte
// the set leaves unmapped fails with "the file is not valid {label} text".
std::string decode(std::string_view bytes, std::string_view label);

// Up to `limit` distinct texts holding letters outside ASCII, taken from the
// contacts in order so that a user can judge a character set: each contact's
// JSON form is walked depth first with keys in byte order, each non-ASCII
// text value trimmed and cut to 48 characters.
std::vector<std::string> samples(std::span<const model::Qso> qsos, std::size_t limit);

// Of `samples`, texts read in the character set `label`, at most `limit`:
// first those whose bytes read otherwise in more of the other offered sets,
// in their order, so that the texts the user judges by are those the choice
// changes (on a German file "Hélène" reads the same in Windows-1250 and
// Windows-1252, "Søren" does not).
std::vector<std::string> telling_first(std::vector<std::string> samples, std::string_view label, std::size_t limit);

// The same, gathered one contact at a time.
class Samples {
public:
    explicit Samples(std::size_t limit) : limit_(limit) {}
    bool full() const noexcept { return texts_.size() >= limit_; }
    void add(const model::Qso& qso);
    std::vector<std::string> take() { return std::move(texts_); }

private:
    void offer(std::string_view value);
    std::size_t limit_;
    std::vector<std::string> texts_;
};

}  // namespace kelvorn::adif

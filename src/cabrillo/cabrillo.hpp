#pragma once
// Contest logs in the Cabrillo 3.0 form, both ways, and the contest sessions a
// log holds.
//
// Writing turns the contacts of one session into the text a contest robot
// reads: header tags, one "QSO:" line per contact in fixed columns, then
// "END-OF-LOG:", every line ended with CR LF, in ASCII only (letters folded
// to their base letters, which robots match). Whatever a contact holds (it may
// come from an imported file or another device), the text never carries a
// control character and every exchange column stays one word, so no contact
// can add a line or shift the columns the robot splits at blanks.
//
// Reading hands each QSO line, as an ADIF field map, to adif::build, so the
// result has the ADIF reader's shape (adif::Import).
//
// Contacts are taken by pointer: the commands work on the log cache's
// immutable views and never copy the log.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adif/adif.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"

namespace kelvorn::cabrillo {

using Contacts = std::span<const model::Qso* const>;

// The entrant's choices. Read strictly: the 17 keys below, each optional, an
// unknown or repeated key refused; or the positional form of at most 17
// values in this order, missing ones at the end taking their defaults.
struct Options {
    std::string category;              // free CATEGORY value (a contest's own code)
    std::string category_operator;     // SINGLE-OP, MULTI-OP, CHECKLOG
    std::string category_assisted;     // ASSISTED, NON-ASSISTED
    std::string category_band;         // one of the 27 band categories
    std::string category_mode;         // CW, SSB, FM, RTTY, DIGI, MIXED
    std::string category_power;        // HIGH, LOW, QRP
    std::string category_transmitter;  // ONE, TWO, LIMITED, UNLIMITED, SWL; with MULTI-OP only
    std::string name;
    std::string email;
    std::string club;
    std::string location;
    bool number = false;    // the sent exchange carries the serial (STX)
    bool cq_zone = false;   // ... the station's CQ zone
    bool itu_zone = false;  // ... the station's ITU zone
    bool locator = false;   // ... the station's locator
    std::uint8_t pad = 0;   // zero-padded width of the serial; 0: as stored
    // Exchange parts separated by one space: a serial and a locator glued into
    // one word ("599 1KO02MD") read as neither in any contest, so spaced is the
    // default, and together is left for the contests that want one word.
    bool spaced = true;

    static Options read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Options&, const Options&) = default;
};

// ---- the writer -----------------------------------------------------------------

// The whole file for the session's contacts (sorted by start), the contest as
// the caller passes it and the options. Never fails.
// A line the writer folded to ASCII: its number (1-based) and its text as
// given and as written.
struct Folded {
    std::size_t line = 0;
    std::string given;
    std::string written;

    friend bool operator==(const Folded&, const Folded&) = default;
};
std::string write(Contacts qsos, std::string_view contest, const Options& options,
                  std::vector<Folded>* folded = nullptr);
// One "QSO:" line, without its line end; without the report columns for a
// contest whose layout has none (contest_without_reports).
std::string qso_line(const model::Qso& qso, const Options& options, bool reports = true);
// The sent exchange column: serial, zones and locator as the options ask.
std::string sent(const model::Qso& qso, const Options& options);
// The received exchange column (SRX_STRING's words); empty when there is none.
std::string received(const model::Qso& qso, const Options& options);
// A report column: the stored report as one word, else 59 on phone and FM, 599 otherwise.
std::string report(std::string_view stored, std::string_view mode);
// "CW", "PH", "FM", "RY" or "DG".
std::string_view mode(std::string_view mode);
// The distinct operators (or station calls where the operator is blank), in order.
std::vector<std::string> operators(Contacts qsos);
// "{call}.cbr" with "/" as "-"; "kelvorn.cbr" for a blank call.
std::string file_name(std::string_view station_callsign);
// A header value: split at white space and control characters, joined with
// single spaces, cut to `max` characters as the writer folds them to ASCII
// (the cut may leave a trailing space).
std::string header_value(std::string_view value, std::size_t max);
// The parts trimmed, empty ones dropped, joined with one space or nothing.
std::string join(std::span<const std::string> parts, bool spaced);

// ---- contest sessions -------------------------------------------------------------

struct Suggested {
    std::string category_operator;  // SINGLE-OP, MULTI-OP or empty
    std::string category_band;      // a band category, ALL or empty
    std::string category_mode;      // CW, SSB, FM, RTTY, DIGI, MIXED or empty
    std::string category_power;     // QRP, LOW, HIGH or empty
    std::string location;           // DX or empty

    void write(json::Writer& w) const;
    friend bool operator==(const Suggested&, const Suggested&) = default;
};

// A run of contacts of one contest without a pause of more than a day.
struct Session {
    std::string contest;  // CONTEST_ID trimmed, ASCII upper case
    std::string start;    // start_utc of the first contact, as stored
    std::string end;      // start_utc of the last contact (not its end time)
    std::uint64_t count = 0;
    std::string station;  // station_callsign of the first contact, as stored
    Suggested suggested;

    // {contest, start, end, count, station, suggested}.
    void write(json::Writer& w) const;
    friend bool operator==(const Session&, const Session&) = default;
};

// The contest a contact was logged in: CONTEST_ID trimmed and upper-cased
// (ASCII); none when absent or blank.
std::optional<std::string> contest(const model::Qso& qso);
// Every session of the contacts, newest first.
std::vector<Session> sessions(Contacts qsos);
// The contacts of the session of `contest` (trimmed, ASCII case ignored) that
// starts exactly at `start`, sorted by start; empty when there is none.
std::vector<const model::Qso*> session_qsos(Contacts qsos, std::string_view contest, std::string_view start);
// The categories the session's contacts suggest.
Suggested suggest(Contacts qsos);

// ---- the reader ---------------------------------------------------------------------

// Whether the first non-blank line (after leading U+FEFF marks) starts with
// "START-OF-LOG:", letter case ignored.
bool is_cabrillo(std::string_view text);

// The contacts of every QSO: and X-QSO: line, each built by adif::build with
// `station_override`; a line that cannot be read is skipped with its reason
// (English) and its number among the QSO lines. A text without any QSO line
// fails with "the Cabrillo file has no QSO: lines" in the message language.
adif::Import read(std::string_view text, std::string_view station_override);
// The same, line by line into a sink; the header is returned at the end.
std::map<std::string, std::string> read_into(std::string_view text, std::string_view station_override,
                                             adif::Sink& sink);

enum class Side : std::uint8_t { sent, received };
// How an exchange's first word is judged a report: by its shape when there are
// at least two words; whenever it has the shape (the line's layout has
// reports: both exchanges begin with one); never (a layout without reports).
enum class Reports : std::uint8_t { by_shape, taken, none };
// Completes `fields` from the words of one exchange: the report, the serial,
// the locator (unless the map holds one) and the whole exchange.
void exchange(std::span<const std::string_view> words, Side side, adif::RecordMap& fields,
              Reports reports = Reports::by_shape);

}  // namespace kelvorn::cabrillo

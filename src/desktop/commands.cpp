// The table of the 139 request commands, in declaration order: the position of
// an entry is the command's index. Each entry gives the command's fields (in
// record order, which the array form of a request follows), its change class,
// its answer, its place in the mobile entry and what its handler slot says
// while it is not built.
#include <map>
#include <utility>
#include <vector>

#include "claim/records.hpp"
#include "cabrillo/cabrillo.hpp"
#include "desktop/log/log_records.hpp"
#include "desktop/request.hpp"
#include "desktop/network/sync_preferences.hpp"
#include "json/secret.hpp"
#include "equipment/equipment.hpp"
#include "export/export.hpp"
#include "hamlib/hamlib.hpp"
#include "json/json.hpp"
#include "json/uuid.hpp"
#include "model/model.hpp"
#include "operating/operating.hpp"
#include "qsl_file/qsl_file.hpp"
#include "rig/rig.hpp"
#include "rotor/rotor.hpp"
#include "store/lookup.hpp"
#include "store/tables.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::desktop {

namespace {

// ---- field types -----------------------------------------------------------------

template <class T>
void read_as(json::Input& in, std::any& out) {
    // The any ends up holding exactly T, and std::any_cast matches types exactly, so a handler
    // must ask for that same T: a U16 field holds std::uint16_t, and a cast to int fails.
    out = store::detail::Reader<T>::read(in);
}
template <class T>
void zero_of(std::any& out) {
    // T{} value-initialises: false for a bool, 0 for a number, empty for text, lists and maps. The
    // any gets a value of the type that the reader would store, so the same cast fits both.
    out = T{};
}
template <class T>
constexpr FieldType typed(std::string_view name) {
    // Takes both functions from the one T, which rules out a reader and a zero of different types.
    // The types below that write out a FieldType by hand have to keep that match themselves.
    return FieldType{name, &read_as<T>, &zero_of<T>, false};
}

// NAMES is a template argument, so each instance is a plain function with the signature that
// FieldType points to and needs no state of its own. The array must have static storage for that,
// as TOOL_NAMES and PROVIDER_NAMES do.
template <class E, std::size_t N, const std::array<std::string_view, N>& NAMES>
void read_enum(json::Input& in, std::any& out) {
    // The position among the names is cast straight to E, so the names must stand in the order of
    // the enumerator values.
    out = static_cast<E>(in.read_enum(NAMES));
}
template <class E, E (*READ)(json::Input&)>
void read_with(json::Input& in, std::any& out) {
    // For types whose reader is a free function. READ must return exactly E, which the compiler
    // checks, so the stored type cannot drift from the reader's.
    out = READ(in);
}

// std::any takes copyable values only, so the buffer goes behind a shared pointer: a copy of the
// value then shares the one buffer instead of duplicating the secret text.
void read_secret(json::Input& in, std::any& out) {
    // Straight into a wiped buffer: the reader's one plain copy is wiped in a way
    // the compiler cannot drop, also when the read fails.
    out = Secret{std::make_shared<const base::SecretBuffer>(json::read_secret(in))};
}
// Made without a buffer, unlike a secret read from empty text, which gets one. The field lists
// below make every SECRET field required.
void zero_secret(std::any& out) { out = Secret{}; }

void read_channels(json::Input& in, std::any& out) {
    std::vector<Channel> channels;
    // Each call of the lambda must consume exactly one element. out is assigned after the loop, so
    // it holds the complete list or is left as it was.
    json::read_list(in, [&] { channels.push_back(read_channel(in)); });
    out = std::move(channels);
}

// A floating-point number; an integer is taken as its value.
void read_f64(json::Input& in, std::any& out) {
    // Reads the value whole, then converts by kind: 90.5 is kept, 90 becomes 90.0 and -45 becomes
    // -45.0 through the signed branch. Unsigned is tested first because values above the signed
    // 64-bit maximum fit as_u64 and not as_i64. Integers beyond 2 to the 53rd may be rounded,
    // 9007199254740993 to 9007199254740992.
    const json::Value v = in.read_value();
    if (v.is_float())
        out = v.as_f64();
    else if (v.is_u64())
        out = static_cast<double>(v.as_u64());
    else if (v.is_integer())
        out = static_cast<double>(v.as_i64());
    else
        in.fail(json::msg::invalid_type(json::msg::unexpected(v), "f64"));
}

// [contact id, code] pairs.
void read_picks(json::Input& in, std::any& out) {
    std::vector<std::pair<base::Uuid, std::string>> picks;
    // The result is a list of pairs and not a map, so order and repeated contact ids reach the
    // handler as sent.
    json::read_list(in, [&] {
        in.begin_seq("a tuple of size 2");
        std::pair<base::Uuid, std::string> pick;
        // next_element has to be asked before each read. A short pair is refused with the number
        // of elements found: [] reports 0, and a pair with the id alone reports 1.
        if (!in.next_element()) in.fail_record(json::msg::invalid_length(0, "a tuple of size 2"));
        pick.first = json::read_uuid(in);
        if (!in.next_element()) in.fail_record(json::msg::invalid_length(1, "a tuple of size 2"));
        pick.second = in.read_string();
        in.end_seq();
        picks.push_back(std::move(pick));
    });
    out = std::move(picks);
}

void read_raw(json::Input& in, std::any& out) { out = in.read_value(); }
void zero_raw(std::any& out) { out = json::Value::object(); }
constexpr FieldType raw(std::string_view expected) { return FieldType{expected, &read_raw, &zero_raw, true}; }

// "rig" is cast to the hamlib::Tool of value 0 and "rotor" to that of value 1. A new name goes
// where its enumerator's value says, and the count in TOOL grows with it.
constexpr std::array<std::string_view, 2> TOOL_NAMES{"rig", "rotor"};
// Same rule for store::LookupProvider: "qrz" is 0, "ham_qth" is 1. Swapping the names would still
// compile and would file one provider's login under the other.
constexpr std::array<std::string_view, 2> PROVIDER_NAMES{"qrz", "ham_qth"};

// The field lists hold the addresses of these constants, so each must be an object of static
// storage and be defined before the lists. Sharing one object also keeps a type's reader in one
// place.
constexpr FieldType TEXT = typed<std::string>("text");
// Written out by hand: typed<Secret> would go through the general reader and miss the wiped buffer
// of read_secret.
constexpr FieldType SECRET{"secret text", &read_secret, &zero_secret, false};
constexpr FieldType BOOL = typed<bool>("bool");
constexpr FieldType U16 = typed<std::uint16_t>("u16");
constexpr FieldType U64 = typed<std::uint64_t>("u64");
// The reader is its own so that a bearing sent as 90 is taken like 90.0; the zero is the general
// one for double, the type read_f64 stores in each branch.
constexpr FieldType F64{"f64", &read_f64, &zero_of<double>, false};
constexpr FieldType UUID = typed<base::Uuid>("uuid");
constexpr FieldType TEXTS = typed<std::vector<std::string>>("list of text");
constexpr FieldType UUIDS = typed<std::vector<base::Uuid>>("list of uuid");
constexpr FieldType UUID_GROUPS = typed<std::vector<std::vector<base::Uuid>>>("list of lists of uuid");
constexpr FieldType TEXT_MAP = typed<std::map<std::string, std::string>>("map of text");
// The type in zero_of has to repeat the vector type of read_picks exactly; the compiler does not
// compare the two.
constexpr FieldType PICKS{"list of (uuid, text)", &read_picks, &zero_of<std::vector<std::pair<base::Uuid, std::string>>>,
                          false};
constexpr FieldType FILTER = typed<LogFilter>("LogFilter");
// Three separate types are called Selection: this one, qsl_file::Selection in QSL_SELECTIONS and
// export_::Selection in EXPORT_SELECTION. All are plain FieldType objects here, so using the wrong
// one in a field list compiles and shows up when the request is read or the value is cast.
constexpr FieldType SELECTION = typed<Selection>("Selection");
constexpr FieldType PAGE{"LogPage", &read_with<LogPage, &read_log_page>, &zero_of<LogPage>, false};
constexpr FieldType SORT{"SortBy", &read_with<SortBy, &read_sort_by>, &zero_of<SortBy>, false};
constexpr FieldType VIA{"CardVia", &read_with<CardVia, &read_card_via>, &zero_of<CardVia>, false};
constexpr FieldType CHANNELS{"list of Channel", &read_channels, &zero_of<std::vector<Channel>>, false};
constexpr FieldType SPOTS = typed<std::vector<SpotProbe>>("list of SpotProbe");
constexpr FieldType DRAFT = typed<Draft>("Draft");
constexpr FieldType QSO = typed<model::Qso>("Qso");
constexpr FieldType REFERENCES = typed<std::vector<model::Reference>>("list of Reference");
constexpr FieldType ENTRY = typed<operating::Entry>("Entry");
constexpr FieldType OPERATING = typed<operating::Operating>("Operating");
constexpr FieldType HARDWARE = typed<equipment::Hardware>("Hardware");
constexpr FieldType RIG_PREFERENCES = typed<rig::Preferences>("rig::Preferences");
constexpr FieldType ROTOR_PREFERENCES = typed<rotor::Preferences>("rotor::Preferences");
constexpr FieldType LAUNCH = typed<hamlib::Launch>("hamlib::Launch");
constexpr FieldType WSJTX_PREFERENCES = typed<wsjtx::Preferences>("wsjtx::Preferences");
constexpr FieldType ROTOR_CONFIGURATION = typed<rotor::Configuration>("rotor::Configuration");
constexpr FieldType ROTOR_PARKING = typed<rotor::Parking>("rotor::Parking");
constexpr FieldType DIVERGENCE = typed<claim::Divergence>("claim::Divergence");
constexpr FieldType QSL_SELECTIONS = typed<std::vector<qsl_file::Selection>>("list of qsl_file::Selection");
// The 2 is the length of TOOL_NAMES and part of that array's type, so a name added to the array
// without changing it here does not compile.
constexpr FieldType TOOL{"hamlib::Tool", &read_enum<hamlib::Tool, 2, TOOL_NAMES>, &zero_of<hamlib::Tool>, false};
constexpr FieldType CABRILLO_OPTIONS = typed<cabrillo::Options>("struct Options");
constexpr FieldType PROVIDER{"LookupProvider", &read_enum<store::LookupProvider, 2, PROVIDER_NAMES>,
                             &zero_of<store::LookupProvider>, false};
constexpr FieldType RULE_SOURCE = typed<export_::RuleSource>("internally tagged enum RuleSource");
constexpr FieldType EXPORT_SELECTION = typed<export_::Selection>("struct Selection");

constexpr FieldType SYNC_PREFERENCES = typed<SyncPreferences>("struct SyncPreferences");

// ---- field lists -------------------------------------------------------------------

constexpr Presence R = Presence::required;
constexpr Presence O = Presence::optional;
constexpr Presence D = Presence::defaulted;
// Marks a text field that holds the path of a file or folder. The type stays TEXT and the text is
// read the same way; this flag is the one thing that sets such a field apart, so a new path field
// needs it as well.
constexpr bool PATH = true;

// Accounts and transfers of the confirmation services.
constexpr FieldSpec SET_QRZ[] = {{"call", R, &TEXT}, {"key", R, &SECRET}};
constexpr FieldSpec CLEAR_QRZ[] = {{"call", R, &TEXT}};
// Field order counts in the array form: user, password, nickname. The defaulted nickname stands
// last, so the two required values keep places 0 and 1.
constexpr FieldSpec SET_EQSL[] = {{"user", R, &TEXT}, {"password", R, &SECRET}, {"nickname", D, &TEXT}};
constexpr FieldSpec USER[] = {{"user", R, &TEXT}};
// Shared by eqsl_send, qrz_waiting and lotw_sending. Although the field may be missing, these are
// declared through with() and not unit(), which has no fields at all.
constexpr FieldSpec OPTIONAL_SELECTION[] = {{"selection", O, &SELECTION}};
constexpr FieldSpec SET_LOTW[] = {{"user", R, &TEXT}, {"password", R, &SECRET}};
constexpr FieldSpec LOTW_RECEIVE[] = {{"everything", D, &BOOL}};
constexpr FieldSpec SET_TQSL[] = {{"path", R, &TEXT, PATH}};
constexpr FieldSpec LOTW_SEND[] = {{"locations", R, &TEXT_MAP}, {"selection", O, &SELECTION}};
constexpr FieldSpec QRZ_CONFIRM[] = {{"ids", R, &UUIDS}, {"upload", R, &BOOL}};
constexpr FieldSpec REVIEW[] = {{"service", R, &TEXT}};
// Shared by qrz_send_missing, qsl_file_name, restore_contacts and purge_contacts, so a change here
// touches commands of two groups together.
constexpr FieldSpec IDS[] = {{"ids", R, &UUIDS}};
constexpr FieldSpec QRZ_IMPORT_MISSING[] = {{"activity", O, &UUID}, {"close_kinds", D, &TEXTS}};
constexpr FieldSpec QRZ_TRASH_SPARES[] = {{"groups", R, &UUID_GROUPS}};

// QSL files and contact restore.
constexpr FieldSpec EXPORT_QSL[] = {{"ids", R, &UUIDS}, {"path", R, &TEXT, PATH}};
constexpr FieldSpec EXPORT_QSL_FOLDER[] = {{"ids", R, &UUIDS}, {"directory", R, &TEXT, PATH}};
constexpr FieldSpec PREVIEW_QSL[] = {{"text", R, &TEXT}};
constexpr FieldSpec ACCEPT_QSL[] = {{"text", R, &TEXT}, {"selected", R, &QSL_SELECTIONS}, {"recognize", R, &BOOL}};

// Station hardware.
constexpr FieldSpec SET_SYNC_PREFERENCES[] = {{"preferences", R, &SYNC_PREFERENCES}};
constexpr FieldSpec WSJTX[] = {{"preferences", R, &WSJTX_PREFERENCES}};
constexpr FieldSpec RIG[] = {{"preferences", R, &RIG_PREFERENCES}};
// One command for both programs, told apart by tool. launch may be missing while tool may not, so
// a request that names the tool alone is complete.
constexpr FieldSpec HAMLIB_LAUNCH[] = {{"tool", R, &TOOL}, {"radio", D, &TEXT}, {"launch", O, &LAUNCH}};
constexpr FieldSpec HAMLIB_MODELS[] = {{"tool", R, &TOOL}};
constexpr FieldSpec HAMLIB_FOLDER[] = {{"program", O, &TEXT, PATH}};
constexpr FieldSpec RIG_TEST[] = {{"launch", R, &LAUNCH}};
constexpr FieldSpec HOST_PORT[] = {{"host", R, &TEXT}, {"port", R, &U16}};
constexpr FieldSpec ROTOR[] = {{"preferences", R, &ROTOR_PREFERENCES}};
constexpr FieldSpec CONFIGURE_ROTOR[] = {{"configuration", R, &ROTOR_CONFIGURATION}};
// No field is required, so a request may carry one option without restating the others.
constexpr FieldSpec ROTOR_OPTIONS[] = {
    {"enabled", O, &BOOL}, {"parking", O, &ROTOR_PARKING}, {"antennas", O, &TEXTS}};
// A frequency can be sent without a mode and a mode without a frequency, since none of the three
// is required.
constexpr FieldSpec RIG_TUNE[] = {{"frequency_hz", O, &U64}, {"mode", D, &TEXT}, {"submode", D, &TEXT}};
// F64 takes whole and fractional bearings, 90 as well as 90.5; read_f64 checks no range.
constexpr FieldSpec ROTOR_TURN[] = {{"bearing", R, &F64}};

// Update check, network and pairing.
constexpr FieldSpec CHECK_UPDATE[] = {{"now", D, &BOOL}};
// Shared by set_update_check and discovery, which differ in their answer: a value for the first,
// the snapshot for the second.
constexpr FieldSpec ENABLED[] = {{"enabled", R, &BOOL}};
constexpr FieldSpec NETWORK[] = {{"lan", R, &BOOL}, {"internet", R, &BOOL}};
constexpr FieldSpec INIT[] = {
    {"name", R, &TEXT}, {"join_device", R, &BOOL}, {"logbook", O, &TEXT}, {"listener", D, &BOOL}};
constexpr FieldSpec LISTEN[] = {{"port", R, &U16}};
constexpr FieldSpec INVITE[] = {{"address", O, &TEXT}};
constexpr FieldSpec RELAY[] = {{"url", O, &TEXT}};
constexpr FieldSpec REVOKE[] = {{"device", R, &UUID}, {"name", R, &TEXT}};
constexpr FieldSpec DEVICE[] = {{"device", R, &UUID}};
constexpr FieldSpec JOIN[] = {{"ticket", R, &TEXT}, {"fingerprint", R, &TEXT}};
constexpr FieldSpec REMEMBER[] = {{"device", R, &UUID}, {"address", R, &TEXT}};
constexpr FieldSpec ANSWER_PAIRING[] = {{"accept", R, &BOOL}};
constexpr FieldSpec REQUEST_PAIRING[] = {{"address", R, &TEXT}, {"code", R, &TEXT}};

// Contact edits (save, delete, purge, history).
constexpr FieldSpec SAVE[] = {
    {"id", O, &UUID}, {"qso", R, &QSO}, {"expected_heads", R, &TEXTS}, {"restore", R, &BOOL}};
// Shared by delete and purge. expected_heads is required even when there are none: an empty list
// has to be sent, not left out.
constexpr FieldSpec ID_HEADS[] = {{"id", R, &UUID}, {"expected_heads", R, &TEXTS}};
constexpr FieldSpec ID[] = {{"id", R, &UUID}};

// The entry screen's history and marks.
constexpr FieldSpec CONTACT_HISTORY[] = {
    {"call", R, &TEXT}, {"band", D, &TEXT}, {"mode", D, &TEXT}, {"contest", D, &TEXT}};
constexpr FieldSpec REFERENCE_MARKS[] = {
    {"references", R, &REFERENCES}, {"own", R, &REFERENCES}, {"draft", O, &DRAFT}};
constexpr FieldSpec SPOT_MARKS[] = {{"spots", R, &SPOTS}};

// Names, lookup and claims.
constexpr FieldSpec NAME[] = {{"name", R, &TEXT}};
constexpr FieldSpec LOOKUP[] = {{"call", R, &TEXT}};
constexpr FieldSpec SET_LOOKUP[] = {
    {"provider", R, &PROVIDER}, {"username", R, &TEXT}, {"password", R, &SECRET}, {"verify", D, &BOOL}};
// Without a provider (absent, null, or left off the array form) every account goes.
constexpr FieldSpec CLEAR_LOOKUP[] = {{"provider", O, &PROVIDER, false, nullptr, true}};
constexpr FieldSpec MOVE_LOOKUP[] = {{"provider", R, &PROVIDER}, {"earlier", R, &BOOL}};
constexpr FieldSpec LINK_PEER[] = {{"identity", R, &TEXT}, {"label", R, &TEXT}};
constexpr FieldSpec ISSUE_CLAIM[] = {{"qso", R, &UUID}, {"grid", O, &TEXT}};
constexpr FieldSpec EXPORT_CLAIM[] = {{"claim", R, &UUID}};
constexpr FieldSpec IMPORT_CLAIM[] = {{"envelope", R, &TEXT}};
// The two claims are read differently: claim becomes a base::Uuid, peer_claim stays text. A
// handler that casts both alike fails on one.
constexpr FieldSpec CONFIRM_MATCH[] = {{"claim", R, &UUID}, {"peer_claim", R, &TEXT}, {"accepted", D, &DIVERGENCE}};

// Presets and the operating context.
constexpr FieldSpec SAVE_PRESET[] = {{"name", R, &TEXT}, {"operating", R, &OPERATING}, {"here", O, &BOOL}};
// Unlike in UPDATE_PRESET, id is optional and stands fourth, not first, so the array forms of the
// two commands are not interchangeable.
constexpr FieldSpec SAVE_EQUIPMENT_PRESET[] = {{"name", R, &TEXT},
                                               {"operating", R, &OPERATING},
                                               {"hardware", R, &HARDWARE},
                                               {"id", O, &UUID},
                                               {"here", O, &BOOL}};
constexpr FieldSpec UPDATE_PRESET[] = {
    {"id", R, &UUID}, {"name", R, &TEXT}, {"operating", R, &OPERATING}, {"here", O, &BOOL}};
constexpr FieldSpec SET_OPERATING[] = {{"operating", R, &OPERATING}};

// Programs, catalogs, export packages, notes.
constexpr FieldSpec PREPARE_EXPORT[] = {
    {"source", R, &RULE_SOURCE}, {"recipe", R, &TEXT}, {"selection", R, &EXPORT_SELECTION}};
constexpr FieldSpec TEXT_ONLY[] = {{"text", R, &TEXT}};
constexpr FieldSpec TEXT_STATION[] = {{"text", R, &TEXT}, {"station_callsign", R, &TEXT}};
// A digest and a station call sign together name a program, for evaluate_program and
// remove_program alike; COMPLETION_ENTRIES and SET_PROGRAM_ACTIVE start with the same two fields.
constexpr FieldSpec PROGRAM_KEY[] = {{"digest", R, &TEXT}, {"station_callsign", R, &TEXT}};
// limit is required and offset defaulted: each request has to say how many entries it wants, while
// where to start may be left out. ROWS follows the same rule.
constexpr FieldSpec COMPLETION_ENTRIES[] = {{"digest", R, &TEXT},     {"station_callsign", R, &TEXT},
                                            {"missing", R, &BOOL},    {"query", D, &TEXT},
                                            {"offset", D, &U64},      {"limit", R, &U64}};
constexpr FieldSpec SET_PROGRAM_ACTIVE[] = {{"digest", R, &TEXT}, {"station_callsign", R, &TEXT}, {"active", R, &BOOL}};
constexpr FieldSpec PUBLISHED_PROGRAMS[] = {{"background", D, &BOOL}};
constexpr FieldSpec FILE_NAME[] = {{"file", R, &TEXT}};
constexpr FieldSpec PROGRAM_CODE[] = {{"program", R, &TEXT}};
constexpr FieldSpec APPLY_NOTES[] = {{"program", R, &TEXT}, {"picks", R, &PICKS}};
constexpr FieldSpec PUBLISH_EXPORT[] = {{"preview", R, &UUID}, {"directory", R, &TEXT, PATH}};

// Logging, batches, files and the log view.
constexpr FieldSpec LOG_ENTRY[] = {{"id", R, &UUID}, {"entry", R, &ENTRY}, {"expected_operating", O, &OPERATING}};
constexpr FieldSpec IMPORT_ADIF[] = {{"path", R, &TEXT, PATH},
                                     {"station_callsign", D, &TEXT},
                                     {"dry_run", D, &BOOL},
                                     {"encoding", D, &TEXT},
                                     {"activity", O, &UUID}};
// The table gives this command and assign_activity the change class Notify::unless_dry_run, which
// has the dry_run field to go by, so both lists need to keep it.
constexpr FieldSpec MARK_CONFIRMATION[] = {{"selection", R, &SELECTION},
                                           {"channels", R, &CHANNELS},
                                           {"date", R, &TEXT},
                                           {"via", O, &VIA},
                                           {"dry_run", D, &BOOL}};
constexpr FieldSpec ASSIGN_ACTIVITY[] = {{"selection", R, &SELECTION}, {"activity", O, &UUID}, {"dry_run", D, &BOOL}};
constexpr FieldSpec TRASH_CONTACTS[] = {{"selection", R, &SELECTION}};
constexpr FieldSpec EXPORT_ADIF[] = {{"path", R, &TEXT, PATH}, {"ids", D, &UUIDS}, {"filter", D, &FILTER}};
constexpr FieldSpec CABRILLO[] = {
    {"contest", R, &TEXT}, {"start", R, &TEXT}, {"options", D, &CABRILLO_OPTIONS}, {"path", O, &TEXT, PATH}};
constexpr FieldSpec ADIF_FILE_NAME[] = {{"count", O, &U64}};
// Fifteen fields whose order is part of the request: in the array form limit is the sixth value,
// and a field inserted before it would move it to the seventh. page, sort and limit are required.
constexpr FieldSpec ROWS[] = {{"page", R, &PAGE},          {"query", D, &TEXT},       {"sort", R, &SORT},
                              {"descending", D, &BOOL},    {"offset", D, &U64},       {"limit", R, &U64},
                              {"only_new", D, &BOOL},      {"unconfirmed", D, &BOOL}, {"confirmed", D, &BOOL},
                              {"bands", D, &TEXTS},        {"modes", D, &TEXTS},      {"activities", D, &TEXTS},
                              {"grid", D, &TEXT},          {"ids", D, &UUIDS},        {"day", D, &TEXT}};
constexpr FieldSpec FILTER_ONLY[] = {{"filter", D, &FILTER}};

// The recovery kit and backups.
constexpr FieldSpec EXPORT_RECOVERY[] = {{"path", R, &TEXT, PATH}, {"passphrase", R, &SECRET}};
constexpr FieldSpec INSPECT_RECOVERY[] = {{"path", R, &TEXT, PATH}};
constexpr FieldSpec RESTORE_RECOVERY[] = {{"path", R, &TEXT, PATH},
                                          {"passphrase", R, &SECRET},
                                          {"name", R, &TEXT},
                                          {"backup", O, &TEXT, PATH}};
constexpr FieldSpec SET_BACKUP_FOLDER[] = {{"folder", O, &TEXT, PATH}};
constexpr FieldSpec CHECK_BACKUP[] = {{"collection", R, &UUID}};
constexpr FieldSpec FIND_BACKUPS[] = {{"folder", R, &TEXT, PATH}};

// ---- the table -----------------------------------------------------------------------

constexpr Notify NEVER = Notify::never;
// The usual two change classes have short names. log_entry, mark_confirmation and assign_activity
// have a rule of their own, so their rows spell out the Notify value.
constexpr Notify ALWAYS = Notify::always;
constexpr Answer VALUE = Answer::value;
// A row answers with the snapshot or with a value of its own. snapshot is the single row that
// pairs this answer with NEVER; every other row with it is marked ALWAYS.
constexpr Answer SNAPSHOT = Answer::snapshot;
constexpr Mobile NO = Mobile::refused;
constexpr Mobile PASS = Mobile::pass;
constexpr Mobile CHECK = Mobile::pass_then_check;

// One text for each group of commands and not for each command, so the rows of a group cannot come
// to differ in wording. A command's name does not settle its group: purge has EDITS,
// purge_contacts has QSL_FILES.
constexpr std::string_view SNAPSHOT_VIEW = "the snapshot view";
constexpr std::string_view LOGGING = "logging contacts";
constexpr std::string_view EDITS = "contact edits";
constexpr std::string_view BATCHES = "batch edits";
constexpr std::string_view PRESETS = "presets and the operating context";
constexpr std::string_view LOG_VIEW = "the log view";
constexpr std::string_view FILES = "ADIF and Cabrillo files";
constexpr std::string_view COUNTRY_FILL = "country fill";
constexpr std::string_view MARKS = "reference and spot marks";
constexpr std::string_view QRZ = "QRZ logbook";
constexpr std::string_view EQSL = "eQSL";
constexpr std::string_view LOTW = "LoTW";
constexpr std::string_view QRZ_REVIEWS = "QRZ comparison and reviews";
constexpr std::string_view QSL_FILES = "QSL files";
constexpr std::string_view PROGRAMS = "programs and catalogs";
constexpr std::string_view DIRECTORIES = "reference directories and published files";
constexpr std::string_view UPDATE = "the update check";
constexpr std::string_view EXPORT = "export packages";
constexpr std::string_view NOTES = "references from notes";
constexpr std::string_view KIT = "the recovery kit";
constexpr std::string_view BACKUPS = "backups";
// HARDWARE is taken by the FieldType of equipment::Hardware in this namespace, hence the longer
// name.
constexpr std::string_view HARDWARE_CONTROL = "station hardware control";
constexpr std::string_view NETWORKING = "sync, discovery and pairing";
constexpr std::string_view NAMES = "logbook and device names";
constexpr std::string_view CLAIMS = "claims";
constexpr std::string_view LOOKUPS = "call-sign lookup";

// For a command without fields. The true sets it apart from one declared by with(), even if all of
// that command's fields may be left out, as in eqsl_send; the empty braces give it an empty span.
constexpr CommandSpec unit(std::string_view name, Notify notify, Answer answer, Mobile mobile, std::string_view cap) {
    return CommandSpec{name, true, {}, notify, answer, mobile, cap};
}
// fields is a view, not a copy: the FieldSpec arrays have to outlive the table, which their static
// storage ensures. The span takes its length from the array, so a list can grow without a count to
// update.
constexpr CommandSpec with(std::string_view name, std::span<const FieldSpec> fields, Notify notify, Answer answer,
                           Mobile mobile, std::string_view cap) {
    return CommandSpec{name, false, fields, notify, answer, mobile, cap};
}

// Because position is index, a row inserted in the middle renumbers each command after it, and
// anything kept by index has to follow: snapshot is 0, qrz_accounts 1, set_qrz 2. COMMAND_COUNT
// must change together with the rows. One row too many does not compile, but one too few does and
// leaves a default entry at the end.
constexpr std::array<CommandSpec, COMMAND_COUNT> TABLE{{
    unit("snapshot", NEVER, SNAPSHOT, PASS, SNAPSHOT_VIEW),
    unit("qrz_accounts", NEVER, VALUE, NO, QRZ),
    with("set_qrz", SET_QRZ, ALWAYS, SNAPSHOT, NO, QRZ),
    with("clear_qrz", CLEAR_QRZ, ALWAYS, SNAPSHOT, NO, QRZ),
    unit("eqsl_accounts", NEVER, VALUE, NO, EQSL),
    with("set_eqsl", SET_EQSL, ALWAYS, SNAPSHOT, NO, EQSL),
    with("clear_eqsl", USER, ALWAYS, SNAPSHOT, NO, EQSL),
    unit("eqsl_waiting", NEVER, VALUE, NO, EQSL),
    with("eqsl_send", OPTIONAL_SELECTION, ALWAYS, VALUE, NO, EQSL),
    unit("eqsl_receive", ALWAYS, VALUE, NO, EQSL),
    unit("lotw_accounts", NEVER, VALUE, NO, LOTW),
    with("set_lotw", SET_LOTW, ALWAYS, SNAPSHOT, NO, LOTW),
    with("clear_lotw", USER, ALWAYS, SNAPSHOT, NO, LOTW),
    with("lotw_receive", LOTW_RECEIVE, ALWAYS, VALUE, NO, LOTW),
    with("qrz_waiting", OPTIONAL_SELECTION, NEVER, VALUE, NO, QRZ),
    with("lotw_sending", OPTIONAL_SELECTION, NEVER, VALUE, NO, LOTW),
    with("set_tqsl", SET_TQSL, ALWAYS, SNAPSHOT, NO, LOTW),
    with("lotw_send", LOTW_SEND, ALWAYS, VALUE, NO, LOTW),
    with("qrz_confirm", QRZ_CONFIRM, ALWAYS, VALUE, NO, QRZ_REVIEWS),
    unit("qrz_compare", ALWAYS, VALUE, NO, QRZ_REVIEWS),
    unit("reviews", NEVER, VALUE, NO, QRZ_REVIEWS),
    with("review", REVIEW, NEVER, VALUE, NO, QRZ_REVIEWS),
    with("qrz_send_missing", IDS, ALWAYS, VALUE, NO, QRZ_REVIEWS),
    with("qrz_import_missing", QRZ_IMPORT_MISSING, ALWAYS, VALUE, NO, QRZ_REVIEWS),
    with("qrz_trash_spares", QRZ_TRASH_SPARES, ALWAYS, VALUE, NO, QRZ_REVIEWS),
    with("export_qsl", EXPORT_QSL, ALWAYS, VALUE, NO, QSL_FILES),
    with("qsl_file_name", IDS, ALWAYS, VALUE, NO, QSL_FILES),
    with("export_qsl_folder", EXPORT_QSL_FOLDER, ALWAYS, VALUE, NO, QSL_FILES),
    with("restore_contacts", IDS, ALWAYS, VALUE, NO, QSL_FILES),
    with("purge_contacts", IDS, ALWAYS, VALUE, NO, QSL_FILES),
    with("preview_qsl", PREVIEW_QSL, ALWAYS, VALUE, NO, QSL_FILES),
    with("accept_qsl", ACCEPT_QSL, ALWAYS, VALUE, NO, QSL_FILES),
    with("set_sync_preferences", SET_SYNC_PREFERENCES, ALWAYS, SNAPSHOT, CHECK, NETWORKING),
    with("wsjtx", WSJTX, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    with("rig", RIG, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    with("hamlib_launch", HAMLIB_LAUNCH, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    with("hamlib_models", HAMLIB_MODELS, NEVER, VALUE, NO, HARDWARE_CONTROL),
    with("hamlib_folder", HAMLIB_FOLDER, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    unit("serial_ports", NEVER, VALUE, NO, HARDWARE_CONTROL),
    with("rig_test", RIG_TEST, NEVER, VALUE, NO, HARDWARE_CONTROL),
    with("rig_identify", HOST_PORT, NEVER, VALUE, NO, HARDWARE_CONTROL),
    with("rotor", ROTOR, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    with("configure_rotor", CONFIGURE_ROTOR, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    with("rotor_options", ROTOR_OPTIONS, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    with("rotor_identify", HOST_PORT, NEVER, VALUE, NO, HARDWARE_CONTROL),
    with("rig_tune", RIG_TUNE, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    with("rotor_turn", ROTOR_TURN, ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    unit("rotor_stop", ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    unit("rotor_park", ALWAYS, SNAPSHOT, NO, HARDWARE_CONTROL),
    with("check_update", CHECK_UPDATE, NEVER, VALUE, NO, UPDATE),
    with("set_update_check", ENABLED, ALWAYS, VALUE, NO, UPDATE),
    unit("connect", ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("network", NETWORK, ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("init", INIT, ALWAYS, SNAPSHOT, PASS, NETWORKING),
    with("save", SAVE, ALWAYS, SNAPSHOT, NO, EDITS),
    with("delete", ID_HEADS, ALWAYS, SNAPSHOT, NO, EDITS),
    with("purge", ID_HEADS, ALWAYS, SNAPSHOT, NO, EDITS),
    unit("empty_trash", ALWAYS, VALUE, NO, EDITS),
    with("history", ID, NEVER, VALUE, NO, EDITS),
    with("listen", LISTEN, ALWAYS, SNAPSHOT, PASS, NETWORKING),
    unit("listen_relay", ALWAYS, SNAPSHOT, PASS, NETWORKING),
    with("invite", INVITE, ALWAYS, VALUE, NO, NETWORKING),
    with("discovery", ENABLED, ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("relay", RELAY, ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("revoke", REVOKE, ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("hide_device", DEVICE, ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("unhide_device", DEVICE, ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("join", JOIN, ALWAYS, SNAPSHOT, PASS, NETWORKING),
    with("remember", REMEMBER, ALWAYS, SNAPSHOT, PASS, NETWORKING),
    unit("sync", ALWAYS, VALUE, CHECK, NETWORKING),
    unit("peers", NEVER, VALUE, NO, NETWORKING),
    unit("vocabulary", NEVER, VALUE, PASS, LOG_VIEW),
    with("contact_history", CONTACT_HISTORY, NEVER, VALUE, NO, LOG_VIEW),
    unit("log_stats", NEVER, VALUE, NO, LOG_VIEW),
    with("reference_marks", REFERENCE_MARKS, NEVER, VALUE, NO, MARKS),
    with("spot_marks", SPOT_MARKS, NEVER, VALUE, NO, MARKS),
    unit("open_pairing", ALWAYS, SNAPSHOT, NO, NETWORKING),
    unit("find_pairing", NEVER, VALUE, PASS, NETWORKING),
    unit("close_pairing", ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("answer_pairing", ANSWER_PAIRING, ALWAYS, SNAPSHOT, NO, NETWORKING),
    with("request_pairing", REQUEST_PAIRING, ALWAYS, SNAPSHOT, PASS, NETWORKING),
    with("rename_logbook", NAME, ALWAYS, SNAPSHOT, NO, NAMES),
    with("rename_device", NAME, ALWAYS, SNAPSHOT, NO, NAMES),
    with("lookup", LOOKUP, NEVER, VALUE, PASS, LOOKUPS),
    with("set_lookup", SET_LOOKUP, ALWAYS, SNAPSHOT, PASS, LOOKUPS),
    with("clear_lookup", CLEAR_LOOKUP, ALWAYS, SNAPSHOT, PASS, LOOKUPS),
    with("move_lookup", MOVE_LOOKUP, ALWAYS, SNAPSHOT, NO, LOOKUPS),
    with("link_peer", LINK_PEER, ALWAYS, SNAPSHOT, NO, CLAIMS),
    with("issue_claim", ISSUE_CLAIM, ALWAYS, SNAPSHOT, NO, CLAIMS),
    with("export_claim", EXPORT_CLAIM, ALWAYS, VALUE, NO, CLAIMS),
    with("import_claim", IMPORT_CLAIM, ALWAYS, SNAPSHOT, NO, CLAIMS),
    with("confirm_match", CONFIRM_MATCH, ALWAYS, SNAPSHOT, NO, CLAIMS),
    with("save_preset", SAVE_PRESET, ALWAYS, SNAPSHOT, PASS, PRESETS),
    with("save_equipment_preset", SAVE_EQUIPMENT_PRESET, ALWAYS, SNAPSHOT, NO, PRESETS),
    with("activate_preset", ID, ALWAYS, SNAPSHOT, NO, PRESETS),
    with("delete_preset", ID, ALWAYS, SNAPSHOT, NO, PRESETS),
    with("update_preset", UPDATE_PRESET, ALWAYS, SNAPSHOT, NO, PRESETS),
    with("prepare_export", PREPARE_EXPORT, ALWAYS, VALUE, NO, EXPORT),
    unit("programs", NEVER, VALUE, NO, PROGRAMS),
    with("sign_program", TEXT_ONLY, NEVER, VALUE, NO, PROGRAMS),
    with("preview_program", TEXT_STATION, NEVER, VALUE, NO, PROGRAMS),
    with("install_program", TEXT_STATION, ALWAYS, VALUE, NO, PROGRAMS),
    with("evaluate_program", PROGRAM_KEY, NEVER, VALUE, NO, PROGRAMS),
    with("completion_entries", COMPLETION_ENTRIES, NEVER, VALUE, NO, PROGRAMS),
    with("remove_program", PROGRAM_KEY, ALWAYS, SNAPSHOT, NO, PROGRAMS),
    with("set_program_active", SET_PROGRAM_ACTIVE, ALWAYS, VALUE, NO, PROGRAMS),
    with("map_rows", FILTER_ONLY, NEVER, VALUE, NO, LOG_VIEW),
    unit("catalogs", ALWAYS, VALUE, NO, DIRECTORIES),
    with("published_programs", PUBLISHED_PROGRAMS, NEVER, VALUE, NO, DIRECTORIES),
    with("add_published_program", FILE_NAME, ALWAYS, VALUE, NO, DIRECTORIES),
    with("add_published_catalog", FILE_NAME, ALWAYS, VALUE, NO, DIRECTORIES),
    with("install_catalog", TEXT_ONLY, ALWAYS, VALUE, NO, DIRECTORIES),
    with("remove_catalog", PROGRAM_CODE, ALWAYS, SNAPSHOT, NO, DIRECTORIES),
    with("scan_notes", PROGRAM_CODE, ALWAYS, VALUE, NO, NOTES),
    with("apply_notes", APPLY_NOTES, ALWAYS, VALUE, NO, NOTES),
    with("publish_export", PUBLISH_EXPORT, ALWAYS, VALUE, NO, EXPORT),
    with("set_operating", SET_OPERATING, ALWAYS, SNAPSHOT, NO, PRESETS),
    with("log_entry", LOG_ENTRY, Notify::log_entry, VALUE, NO, LOGGING),
    with("import_adif", IMPORT_ADIF, ALWAYS, VALUE, NO, FILES),
    with("mark_confirmation", MARK_CONFIRMATION, Notify::unless_dry_run, VALUE, NO, BATCHES),
    with("assign_activity", ASSIGN_ACTIVITY, Notify::unless_dry_run, VALUE, NO, BATCHES),
    with("trash_contacts", TRASH_CONTACTS, ALWAYS, VALUE, NO, BATCHES),
    unit("callsign_survey", NEVER, VALUE, NO, COUNTRY_FILL),
    unit("fill_from_callsigns", ALWAYS, VALUE, NO, COUNTRY_FILL),
    unit("stopped_writes", NEVER, VALUE, NO, FILES),
    with("export_adif", EXPORT_ADIF, ALWAYS, VALUE, NO, FILES),
    unit("contest_sessions", NEVER, VALUE, NO, FILES),
    with("cabrillo", CABRILLO, NEVER, VALUE, NO, FILES),
    with("adif_file_name", ADIF_FILE_NAME, ALWAYS, VALUE, NO, FILES),
    with("rows", ROWS, NEVER, VALUE, NO, LOG_VIEW),
    with("statistics", FILTER_ONLY, NEVER, VALUE, NO, LOG_VIEW),
    with("export_recovery", EXPORT_RECOVERY, ALWAYS, VALUE, NO, KIT),
    with("inspect_recovery", INSPECT_RECOVERY, ALWAYS, VALUE, NO, KIT),
    with("restore_recovery", RESTORE_RECOVERY, ALWAYS, SNAPSHOT, NO, KIT),
    unit("backup", ALWAYS, VALUE, NO, BACKUPS),
    with("set_backup_folder", SET_BACKUP_FOLDER, ALWAYS, VALUE, NO, BACKUPS),
    unit("back_up_now", ALWAYS, VALUE, NO, BACKUPS),
    with("check_backup", CHECK_BACKUP, ALWAYS, VALUE, NO, BACKUPS),
    with("find_backups", FIND_BACKUPS, ALWAYS, VALUE, NO, BACKUPS),
}};

// Filled from TABLE at compile time, so the names have no list of their own to maintain and index
// i means the same command in both. The views point at the string literals of the rows.
constexpr std::array<std::string_view, COMMAND_COUNT> NAMES_IN_ORDER = [] {
    std::array<std::string_view, COMMAND_COUNT> names{};
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) names[i] = TABLE[i].name;
    return names;
}();

}  // namespace

const std::array<CommandSpec, COMMAND_COUNT>& commands() { return TABLE; }

// The span covers static data and may be kept. Its order is that of commands(), so a position
// found among these names is an index into that table.
std::span<const std::string_view> command_names() { return NAMES_IN_ORDER; }

}  // namespace kelvorn::desktop

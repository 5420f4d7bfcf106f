// The pair files: names and folders, the signed manifest, writing a pair and
// reading one back with every check.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "backup/backup.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "json/uuid.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"
#include "base/error.hpp"

namespace kelvorn::backup {

namespace fs = std::filesystem;

namespace {

// The position in this table is the index Manifest::read switches on, so the two must change
// together.
constexpr std::array<json::FieldRule, 9> MANIFEST_FIELDS{{
    {"format", true, false},
    {"collection", true, false},
    {"logbook", true, false},
    {"device", true, false},
    {"device_name", true, false},
    {"created_at", true, false},
    {"contacts", true, false},
    {"bundle_sha256", true, false},
    {"adif_sha256", true, false},
}};
constexpr json::RecordShape MANIFEST_SHAPE{"struct Manifest", MANIFEST_FIELDS};

// For messages and display only. A path that is not UTF-8 comes out altered and may no longer name
// the file, which is why Checked carries the path itself as well.
std::string shown(const fs::path& path) { return base::lossy_utf8(path.native()); }

std::string not_a_backup() {
    return i18n::text("To nie jest kopia zapasowa kelvorna.", "This is not a kelvorn backup.");
}

// Closes on every way out.
class Fd {
public:
    // Takes ownership of the descriptor; -1 from a failed open is accepted and never closed.
    // Copying is deleted because two owners would close the same number twice, and the second
    // close could hit a file opened in between.
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// A regular file opened for reading, or -1. The type is looked at before the
// open, so that a FIFO or a device named like a backup is never opened, and
// again after it, for one swapped in meanwhile; O_NONBLOCK keeps even that
// case from waiting for a writer.
int open_regular(const fs::path& path) noexcept {
    struct stat st {};
    // stat() follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The lowercase hex SHA-256 of a regular file, read in pieces so that a whole
// log's twin is never held in memory; none when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path) {
    const Fd fd(open_regular(path));
    if (fd.get() < 0) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data came; the same read is simply tried
            // again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return base::hex::encode(digest);
}

// Only the last extension is replaced, so the point before the nanoseconds in a stem survives: "…
// 18-05-09.123456789--<uuid>.kelvorn" becomes "… 18-05-09.123456789--<uuid>.adi".
fs::path twin_of(const fs::path& path) {
    fs::path twin = path;
    twin.replace_extension("adi");
    return twin;
}

// The slash would split one name into two folders, and the other listed characters are reserved in
// Windows file names. The default case covers the control characters, DEL and the range up to 0x9F
// included.
bool replaced_in_folder_names(char32_t c) noexcept {
    switch (c) {
        case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
            return true;
        default:
            return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

// Takes every point from both ends, so "." and "..", which would mean a folder itself or its
// parent, shrink to nothing and folder_name falls back to its default.
std::string_view trim_points(std::string_view s) noexcept {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// "2026-11-24 18-05-09.123456789--<uuid>": local time of the instant, in
// fixed-width fields, and a fresh UUID.
std::string stem_of(std::int64_t unix_nanos) {
    std::int64_t seconds = unix_nanos / 1'000'000'000;
    std::int64_t nanos = unix_nanos % 1'000'000'000;
    // Division rounds toward zero, so an instant before 1970 leaves a negative remainder. For
    // -1,500,000,000 the quotient is -1 and the remainder -500,000,000; the correction makes it
    // second -2 plus 500,000,000 nanoseconds, which fits the nine-digit field.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    // The zone is read again for every pair: a user who moves it between two
    // backups gets the new one in the next name.
    ::tzset();
    const auto t = static_cast<time_t>(seconds);
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr) throw kelvorn::fault("the backup time cannot be shown as local time");
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
    // The nanoseconds are padded to nine digits, so 5 is written as 000000005 and names keep one
    // width. The UUID keeps apart two pairs made at the same instant.
    return fmt::format("{}.{:09}--{}", std::string_view(text, n), nanos, base::Uuid::v4().to_string());
}

// Rounds down just as stem_of does, so the signed created_at and the time in the file name are the
// same second, before 1970 too.
std::int64_t whole_seconds(std::int64_t unix_nanos) noexcept {
    std::int64_t seconds = unix_nanos / 1'000'000'000;
    if (unix_nanos % 1'000'000'000 < 0) --seconds;
    return seconds;
}

}  // namespace

// ---- records -------------------------------------------------------------------

Manifest Manifest::read(json::Input& in) {
    Manifest m;
    // `i` is the field's place in MANIFEST_FIELDS, whatever order the keys have in the text; the
    // default case is the ninth, adif_sha256.
    json::read_record(in, MANIFEST_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(m.format, "a string"); break;
            case 1: m.collection = json::read_uuid(in); break;
            case 2: in.read_string(m.logbook, "a string"); break;
            case 3: m.device = json::read_uuid(in); break;
            case 4: in.read_string(m.device_name, "a string"); break;
            case 5: m.created_at = in.read_signed(INT64_MIN, INT64_MAX, "i64"); break;
            case 6: m.contacts = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 7: in.read_string(m.bundle_sha256, "a string"); break;
            default: in.read_string(m.adif_sha256, "a string"); break;
        }
    });
    return m;
}

// The keys must stay exactly those of MANIFEST_FIELDS: read() is strict, so a key added here alone
// would make every new backup unreadable.
void Manifest::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    json::write_uuid_member(w, "collection", collection);
    w.member("logbook", logbook);
    json::write_uuid_member(w, "device", device);
    w.member("device_name", device_name);
    w.key("created_at");
    w.i64(created_at);
    w.key("contacts");
    w.u64(contacts);
    w.member("bundle_sha256", bundle_sha256);
    w.member("adif_sha256", adif_sha256);
    w.end_object();
}

void Checked::write(json::Writer& w) const {
    w.begin_object();
    w.member("file", file);
    w.key("created_at");
    w.i64(created_at);
    w.key("contacts");
    w.u64(contacts);
    w.key("adif");
    // null and false differ: null says that the twin could not be read, false that it was read and
    // its hash is another one.
    if (adif)
        w.boolean(*adif);
    else
        w.null();
    w.end_object();
}

void Found::write(json::Writer& w) const {
    w.begin_object();
    w.member("file", file);
    json::write_uuid_member(w, "collection", collection);
    w.member("logbook", logbook);
    json::write_uuid_member(w, "device", device);
    w.member("device_name", device_name);
    w.key("created_at");
    w.i64(created_at);
    w.key("contacts");
    w.u64(contacts);
    w.end_object();
}

// ---- texts and names -----------------------------------------------------------

std::string changed() {
    return i18n::text("Kopia była zmieniana poza kelvornem — nie zgadza się z podpisem.",
                      "The backup was changed outside kelvorn — it does not match its signature.");
}

Error unavailable(const fs::path& folder) {
    return Error(i18n::format("Folder kopii {} jest niedostępny — czy dysk jest podłączony?",
                              "The backup folder {} is not available — is the disk connected?", shown(folder)));
}

// Keeps the sentence the user sees the same as without a cause, and attaches `cause` for the
// details.
Error unavailable(const fs::path& folder, const Error& cause) {
    return Error(unavailable(folder).message(), cause);
}

std::string folder_name(std::string_view name) {
    // Control characters become "-" before trimming, so a tab at an end stays
    // visible as a dash rather than vanishing as white space.
    std::string replaced;
    replaced.reserve(name.size());
    // Bytes that do not form a character are copied as they stand; only characters that were read
    // can be replaced.
    for (std::size_t pos = 0; pos < name.size();) {
        const std::size_t at = pos;
        const std::optional<char32_t> c = unicode::next_character(name, pos);
        if (c && replaced_in_folder_names(*c))
            replaced += '-';
        else
            replaced.append(name.substr(at, pos - at));
    }
    // Trimming the points can bare white space, hence the second trim: " .Log . " becomes ".Log
    // .", then "Log " and at last "Log". A name of nothing but points and spaces ends up empty and
    // takes the fallback.
    const std::string_view trimmed = unicode::trim(trim_points(unicode::trim(replaced)));
    if (trimmed.empty()) return "kelvorn";
    std::size_t end = 0;
    // Counts 80 characters, not bytes, and moves `end` a whole character at a time, so the cut
    // never falls inside a UTF-8 sequence.
    for (std::size_t count = 0; end < trimmed.size() && count < 80; ++count) unicode::next_character(trimmed, end);
    return std::string(trimmed.substr(0, end));
}

// The UUIDs keep apart devices or logbooks that share a name. The names are part of the path too,
// so renaming either one leads later pairs to a new folder, and prune() looks at one folder at a
// time.
fs::path logbook_folder(const fs::path& folder, const model::Device& device, std::string_view logbook,
                        const base::Uuid& collection) {
    return folder / "kelvorn" / (folder_name(device.name) + "--" + device.id.to_string()) /
           (folder_name(logbook) + "--" + collection.to_string());
}

void write_new(const fs::path& path, std::string_view bytes) {
    // A bare file name such as "a.kelvorn" has an empty parent path and is refused here.
    if (path.parent_path().empty()) throw Error(i18n::text("ścieżka kopii nie ma folderu nadrzędnego", "backup path has no parent"));
    base::create_new_file(path, bytes, 0600, base::FolderSync::by_caller);
}

// ---- writing -------------------------------------------------------------------

Checked write(store::Store& store, const fs::path& folder, std::string_view logbook, std::string_view adif,
              std::uint64_t contacts, base::Clock& clock) {
    std::error_code ec;
    // Must come before create_directories below: with the disk unplugged, that call could build
    // the missing path on the local disk and the backup would land there. An error while looking
    // counts as unavailable too.
    if (!fs::is_directory(folder, ec)) throw unavailable(folder);
    const store::Identity identity = store.identity();
    const model::Context context = store.context();
    const model::Device device = store.named(identity.device);

    const fs::path dir = logbook_folder(folder, device, logbook, context.collection);
    fs::create_directories(dir, ec);
    if (ec) throw unavailable(folder, Error(i18n::format("nie można utworzyć folderu {}: {}", "cannot create the folder {}: {}", shown(dir), i18n::system_text(ec.value()))));

    // The records go as soon as their text exists: a whole collection is held
    // once, not twice.
    std::string bundle_text = store.bundle().to_json();

    // The only reading of the clock: created_at and the stem are both derived from it.
    const std::int64_t now = clock.now_unix_nanos();
    Manifest manifest;
    manifest.format = std::string(FORMAT);
    manifest.collection = context.collection;
    manifest.logbook = std::string(logbook);
    manifest.device = device.id;
    manifest.device_name = device.name;
    manifest.created_at = whole_seconds(now);
    manifest.contacts = contacts;
    // Both hashes are taken before signing, so the one signature covers the bundle and the ADIF
    // twin. The bundle's text must still be whole here, as it is emptied further down.
    manifest.bundle_sha256 = crypto::hash_bytes(bundle_text);
    manifest.adif_sha256 = crypto::hash_bytes(adif);
    const auto envelope =
        crypto::Signed<Manifest>::create(std::move(manifest), identity.signing_secret.view(), crypto::tag::backup);

    const std::string stem = stem_of(now);
    const fs::path twin = dir / (stem + ".adi");
    const fs::path file = dir / (stem + ".kelvorn");
    // The backup file goes into place first and its twin after it, so that no
    // moment, not even a kill between the two, leaves an ADIF file without its
    // partner: pruning goes by the backup files, and a lone twin would stay for
    // ever, one whole log each time.
    {
        // Compact JSON has no raw line feed, since those within strings are escaped. The "\n"
        // added below is therefore the first one in the file, and verify() can split there.
        std::string text = json::compact(envelope);
        // Room for the line, the line feed and the bundle at once, so that appending a whole
        // collection does not reallocate and copy again.
        text.reserve(text.size() + 1 + bundle_text.size());
        text += '\n';
        text += bundle_text;
        // Swapping with an empty string gives the memory back; clear() may keep the capacity, and
        // the collection would be held twice during the write.
        std::string().swap(bundle_text);
        try {
            write_new(file, text);
        } catch (const Error& e) {
            throw unavailable(folder, e);
        }
    }
    try {
        write_new(twin, adif);
    } catch (const Error& e) {
        // A pair that is not complete is not left half: the write failed.
        fs::remove(file, ec);
        // The removal reports into `ec`, which is not looked at, so a second failure cannot hide
        // the one that matters.
        throw unavailable(folder, e);
    }
    // Both names at once; from here on the pair stands, whatever this says. A
    // failed flush is no failed backup: the pass records it and prunes, or the
    // next pass would make one more whole-log pair, never pruned.
    std::optional<std::string> warning;
    try {
        base::sync_folder(dir);
    } catch (const Error& e) {
        warning = e.full_message();
    }
    // Reads the file back from the folder and runs every check of verify(). It must precede the
    // pruning: if it throws, no older pair has been removed yet.
    Checked checked = check(file, context);
    prune(dir, context.collection, device.id, file);
    // Set last, because check() builds a new Checked that knows nothing of the flush.
    checked.warning = std::move(warning);
    return checked;
}

// ---- reading -------------------------------------------------------------------

Read read(const fs::path& path, const model::Context& context) {
    std::string data;
    try {
        // No size limit: the file holds a whole collection and is read into memory at once.
        data = base::read_file(path, SIZE_MAX);
    } catch (const Error& e) {
        throw Error(i18n::format("Nie można odczytać kopii {}.", "Cannot read the backup {}.", shown(path)), e);
    }
    return verify(std::move(data), path, context);
}

// Goes from the cheap checks to the costly ones: the first line must parse, be of this format and
// of this collection, then the bundle must match its hash and parse, and finally the signature
// must hold. Until that last step the manifest is only a claim; none of its values reach `out`
// before it. Failures up to the format say "not a backup", those from the hash on say "changed".
Read verify(std::string data, const fs::path& path, const model::Context& context) {
    const std::size_t line_end = data.find('\n');
    if (line_end == std::string::npos) throw Error(not_a_backup());
    std::optional<crypto::Signed<Manifest>> envelope;
    try {
        envelope.emplace(crypto::Signed<Manifest>::from_bytes(std::string_view(data).substr(0, line_end)));
    } catch (const Error& e) {
        throw Error(not_a_backup(), e);
    }
    const Manifest& manifest = envelope->body;
    if (manifest.format != FORMAT) throw Error(not_a_backup());
    if (manifest.collection != context.collection)
        throw Error(i18n::text("Ta kopia jest z innego dziennika.", "This backup is of another logbook."));

    // Every byte after the first line feed is hashed, so even a line feed added at the end of the
    // file counts as a change.
    const std::string_view bundle_bytes = std::string_view(data).substr(line_end + 1);
    if (crypto::hash_bytes(bundle_bytes) != manifest.bundle_sha256) throw Error(changed());
    std::optional<store::Bundle> bundle;
    try {
        bundle.emplace(store::Bundle::from_bytes(bundle_bytes));
    } catch (const Error& e) {
        throw Error(changed(), e);
    }
    // Frees the raw text once it is parsed. `bundle_bytes` points into it and must not be used
    // below; `manifest` lives in the envelope and stays valid.
    std::string().swap(data);

    // Points into bundle->grants, so it may be used only until the bundle is moved out below. The
    // first grant naming the manifest's device is taken.
    const crypto::Signed<model::Grant>* grant = nullptr;
    for (const auto& g : bundle->grants) {
        if (g.body.device.id == manifest.device) {
            grant = &g;
            break;
        }
    }
    if (grant == nullptr) throw Error(changed());
    try {
        // The signing key comes out of the same file it is to confirm, so the grant that carries
        // it has to pass against `context` first. Only then is the manifest's signature checked
        // with that key.
        store::check_grant(*grant, context);
        envelope->verify(grant->body.device.signing_key, crypto::tag::backup);
    } catch (const Error& e) {
        throw Error(changed(), e);
    }

    Read out;
    out.checked.file = shown(path);
    out.checked.path = path;
    out.checked.created_at = manifest.created_at;
    out.checked.contacts = manifest.contacts;
    // A missing or different twin does not fail the call: `adif` stays empty or becomes false, and
    // the bundle is still returned.
    if (const std::optional<std::string> twin = file_sha256(twin_of(path))) out.checked.adif = *twin == manifest.adif_sha256;
    out.bundle = std::move(*bundle);
    return out;
}

// Costs as much as read(): the whole bundle is loaded and parsed, then dropped.
Checked check(const fs::path& path, const model::Context& context) { return read(path, context).checked; }

store::Bundle bundle(const fs::path& path, const model::Context& context) {
    return std::move(read(path, context).bundle);
}

// Reads only as far as the first line feed, the end of the file or MANIFEST_PEEK bytes, so a
// search need not load whole collections. For a 700-byte line one read of up to 8192 bytes is
// normally enough; what it brings beyond the line is cut off in manifest_of_head.
std::optional<Manifest> manifest_of(const fs::path& path) noexcept {
    try {
        const Fd fd(open_regular(path));
        if (fd.get() < 0) return std::nullopt;
        std::string head(MANIFEST_PEEK, '\0');
        std::size_t used = 0;
        while (used < head.size()) {
            const ssize_t n = ::read(fd.get(), head.data() + used, std::min<std::size_t>(head.size() - used, 8192));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (n == 0) break;
            // Looks only at the bytes just read: had an earlier piece held a line feed, the loop
            // would have ended there.
            const bool line_end = std::memchr(head.data() + used, '\n', static_cast<std::size_t>(n)) != nullptr;
            used += static_cast<std::size_t>(n);
            if (line_end) break;
        }
        // Drops the zero bytes the buffer was filled with, which would otherwise follow the text
        // of a short file.
        head.resize(used);
        return manifest_of_head(head);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Manifest> manifest_of_head(std::string_view head) noexcept {
    try {
        head = head.substr(0, MANIFEST_PEEK);
        // The line feed is kept by the cut and then falls to the trimming below, together with
        // other white space at the end. A head without one is parsed as it stands, so a line cut
        // short at the limit gives none.
        if (const std::size_t lf = head.find('\n'); lf != std::string_view::npos) head = head.substr(0, lf + 1);
        while (!head.empty() && std::string_view(" \t\n\r\f").find(head.back()) != std::string_view::npos)
            head.remove_suffix(1);
        // Parses without checking the signature, so the result serves for listing and sorting;
        // verify() is what confirms a backup.
        Manifest manifest = crypto::Signed<Manifest>::from_bytes(head).body;
        if (manifest.format != FORMAT) return std::nullopt;
        return manifest;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kelvorn::backup

// The confirmation file itself: its reader and checks, its pretty text, the
// file-safe calls and the proposed name.
#include <algorithm>
#include <exception>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "projection/parallel_map.hpp"
#include "qsl_file/qsl_file.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qsl_file {

namespace {

// The order of these entries is the index that File::read receives: 0 is "format", 1 is "claims".
// Reordering them without changing the test there would send each value to the wrong reader.
constexpr json::FieldRule FILE_FIELDS[] = {{"format", true, false}, {"claims", true, false}};
constexpr json::RecordShape FILE_SHAPE{"struct File", FILE_FIELDS};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

File File::read(json::Input& in) {
    File f;
    json::read_record(in, FILE_SHAPE, [&](std::size_t i) {
        if (i == 0) {
            in.read_string(f.format, "a string");
        } else {
            // Appending keeps the claims in file order, which parse relies on when it pairs
            // digests with claims by position.
            json::read_list(in, [&] { f.claims.push_back(claim::ClaimEnvelope::read(in)); });
        }
    });
    return f;
}

void File::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    w.key("claims");
    w.begin_array();
    for (const claim::ClaimEnvelope& e : claims) e.write(w);
    w.end_array();
    w.end_object();
}

std::string pretty(const File& file) { return json::pretty(file); }

namespace {

// Each claim's signatures checked, on a few threads: the checks are most of
// what reading a file costs, and each needs its claim alone. What a check
// threw, in the claim's place; the caller meets them in file order.
std::vector<std::exception_ptr> verify_all(std::span<const claim::ClaimEnvelope> claims) {
    // One slot per claim, sized before any thread starts, so each thread writes only its own
    // elements and no lock is needed. A slot left null means that claim passed.
    std::vector<std::exception_ptr> failed(claims.size());
    const auto check = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            // Everything is caught because an exception leaving a jthread's function would end the
            // process through std::terminate.
            try {
                claims[i].verify();
            } catch (...) {
                failed[i] = std::current_exception();
            }
        }
    };
    // Fewer than this many claims a thread would cost about what it saves.
    constexpr std::size_t PER_THREAD = 16;
    // Whole groups of 16 decide the count: 31 claims give one thread, 50 give at most three, and
    // the calling thread is one of them. The lower bound of 1 covers fewer than 16 claims.
    const std::size_t threads =
        std::max<std::size_t>(1, std::min(projection::usable_threads(), claims.size() / PER_THREAD));
    // Rounded up so that the shares cover every claim: 50 claims on three threads give a share of
    // 17, hence the ranges 0-17, 17-34 and 34-50.
    const std::size_t share = (claims.size() + threads - 1) / std::max<std::size_t>(threads, 1);
    std::vector<std::jthread> workers;
    // Workers start at the second share, since the first is kept for the calling thread.
    std::size_t from = share;
    for (; from < claims.size(); from += share) {
        const std::size_t to = std::min(claims.size(), from + share);
        try {
            workers.emplace_back(check, from, to);
        } catch (const std::system_error&) {
            // Out of threads: this thread checks the rest itself.
            break;
        }
    }
    // If starting a thread failed, `from` still marks the first share nobody took; otherwise it is
    // past the end and this loop does nothing.
    for (std::size_t rest = from; rest < claims.size(); rest += share) check(rest, std::min(claims.size(), rest + share));
    check(0, std::min(claims.size(), share));
    workers.clear();  // joined before the results are handed over
    return failed;
}

}  // namespace

Parsed parse(std::string_view text) {
    if (text.size() > MAX_BYTES)
        throw Error(i18n::text("Plik potwierdzeń przekracza 2 MiB.", "The confirmation file exceeds 2 MiB."));
    // The reader already refuses anything but blanks after the object; blanks
    // before it are the file's only other allowance.
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    Parsed out;
    try {
        out.file = json::read_bytes<File>(text.substr(start));
    } catch (const Error& e) {
        throw Error(i18n::text("To nie jest plik potwierdzeń kelvorna.", "This is not a kelvorn confirmation file."),
                    e);
    }
    if (out.file.format != FORMAT)
        throw Error(i18n::text("Nieobsługiwana wersja pliku potwierdzeń.", "Unsupported confirmation file version."));
    // Checked before the signatures, so an oversized list costs no verification and the
    // claims.front() below always has an element.
    if (out.file.claims.empty() || out.file.claims.size() > MAX_CLAIMS)
        throw Error(i18n::text("Plik musi zawierać od 1 do 250 QSO.", "The file must contain from 1 to 250 QSOs."));
    const std::vector<std::exception_ptr> failed = verify_all(out.file.claims);
    std::set<std::string> seen;
    out.digests.reserve(out.file.claims.size());
    for (std::size_t i = 0; i < out.file.claims.size(); ++i) {
        const claim::ClaimEnvelope& e = out.file.claims[i];
        if (failed[i]) {
            try {
                // Only an Error is reworded as a bad signature; any other exception, such as a
                // failed allocation, passes through unchanged.
                std::rethrow_exception(failed[i]);
            } catch (const Error& cause) {
                throw Error(i18n::text("Podpis pliku jest nieprawidłowy.", "The file signature is invalid."), cause);
            }
        }
        // Comparing each claim with the first is enough to show that all share one issuer, which
        // lets Parsed::sender() read just the front claim.
        if (e.claim.body.issuer_identity != out.file.claims.front().claim.body.issuer_identity)
            throw Error(i18n::text("Plik zawiera podpisy różnych nadawców.",
                                   "The file contains signatures of different senders."));
        std::string digest = e.digest();
        // The set takes a copy, so the digest can still be moved into the result afterwards.
        if (!seen.insert(digest).second)
            throw Error(i18n::text("Plik zawiera powtórzoną deklarację.", "The file contains a repeated claim."));
        out.digests.push_back(std::move(digest));
    }
    return out;
}

std::string safe(std::string_view text) {
    std::string out;
    // For example, " sp1abc/p " becomes "SP1ABC-P". A text with no permitted character gives an
    // empty string, which file_name skips.
    for (const char c : unicode::trim(text)) {
        if (c >= 'a' && c <= 'z')
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out.push_back(c);
        else if (c == '-' || c == '/')
            out.push_back('-');
    }
    return out;
}

std::string file_name(store::Store& store, std::span<const base::Uuid> ids) {
    // Sets drop repeats and sort, so the name does not depend on the order of `ids`.
    std::set<std::string> own, worked, days;
    for (const base::Uuid& id : ids) {
        const model::QsoView view = store.view(id);
        const model::Qso* qso = view.qso();
        if (!qso) throw Error(i18n::text("Brak QSO.", "No QSO."));
        own.insert(safe(qso->station_callsign));
        worked.insert(safe(qso->call));
        days.insert(qso->start_utc.size() < 10 ? std::string() : qso->start_utc.substr(0, 10));
    }
    auto joined = [](const std::set<std::string>& parts) {
        std::string out;
        for (const std::string& p : parts) {
            if (p.empty()) continue;
            if (!out.empty()) out += '+';
            out += p;
        }
        return out;
    };
    std::string day;
    // Year-first dates sort as text in time order, so the set's ends are the first and last day:
    // 2024-05-01 and 2024-05-03 give "2024-05-01_2024-05-03", a single day stands alone.
    if (!days.empty()) day = *days.begin() == *days.rbegin() ? *days.begin() : *days.begin() + "_" + *days.rbegin();
    std::string name;
    // One own call SP1ABC, worked calls OK1A and OK2B and one day give
    // "SP1ABC_OK1A+OK2B_2024-05-01.qsl"; an empty part leaves no stray "_".
    for (const std::string& part : {joined(own), joined(worked), day}) {
        if (part.empty()) continue;
        if (!name.empty()) name += '_';
        name += part;
    }
    if (name.empty()) return std::string(DEFAULT_NAME);
    return name + ".qsl";
}

}  // namespace kelvorn::qsl_file

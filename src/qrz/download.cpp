/*
 * Downloads a QRZ logbook window page by page. Each round sends the window's option with a log id
 * cursor, checks the reply and its count, reads the ADIF, passes the records on and moves the
 * cursor past the largest log id of the page. A short page or an empty answer ends the loop
 * normally; other trouble throws, and what was gathered so far is lost with the local result.
 * Records already handed to a `take` callback are not recalled, so a caller that passes one has to
 * drop them itself when an error comes out.
 */
#include "qrz/download.hpp"

#include <algorithm>
#include <charconv>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "qrz/api.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qrz {

namespace {

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view text, std::string* why = nullptr) {
    std::string_view digits = text;
    // from_chars accepts no plus sign, so it is removed first: "+12" reads as 12, while "+", "-1"
    // and " 1" are refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (why) *why = "invalid digit found in string";
        return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Only digits are left here, so overflow is the one failure to expect: 18446744073709551615
    // still fits, one more does not.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        if (why) *why = "number too large to fit in target type";
        return std::nullopt;
    }
    return n;
}

Error incomplete_page() {
    return Error(i18n::text("Niepełna strona wyników QRZ. Wynik nie został zapisany.",
                            "Incomplete QRZ results page. The result was not saved."));
}

}  // namespace

std::string window_part(const Window& window) {
    std::string part;
    if (window.call) part += "CALL:" + *window.call + ",";
    // The closing comma is needed because pages() appends "MAX:" directly after this text.
    part += "BETWEEN:" + window.first + "+" + window.last + ",";
    return part;
}

Pages pages(Http& transport, std::string_view key, std::string_view window_part,
            const std::optional<std::string>& status, const std::optional<std::string>& station,
            std::size_t page_limit, const Deadline& deadline) {
    // An empty TakeRecord tests false in the loop, which makes it gather into `records`.
    return pages(transport, key, window_part, status, station, page_limit, deadline, TakeRecord());
}

Pages pages(Http& transport, std::string_view key, std::string_view window_part,
            const std::optional<std::string>& status, const std::optional<std::string>& station,
            std::size_t page_limit, const Deadline& deadline, const TakeRecord& take) {
    Pages out;
    std::uint64_t cursor = 0;
    std::size_t counted = 0;
    for (;;) {
        // Tested before each request only: a page already asked for is still read to its end,
        // however late it arrives.
        if (deadline.passed())
            throw Error(i18n::text("Przekroczono czas sprawdzania. Wybierz mniejszą grupę QSO.",
                                   "Checking timed out. Choose a smaller group of QSOs."));
        std::string option(window_part);
        // The 250 here must equal PAGE_SIZE, since both the completeness check and the last-page
        // test below measure a page by that constant.
        option += "MAX:250,AFTERLOGID:" + std::to_string(cursor);
        if (status) option += ",STATUS:" + *status;
        Form further;
        further.push_back(FormPair{"OPTION", base::SecretBuffer(option)});
        Answer answer = exchange(transport, key, "FETCH", std::move(further));

        // Nothing (more) for the window: no failure, whatever the verdict would say.
        {
            // The inner block ends these iterators before `answer` is moved into verdict(). A FAIL
            // with a count of 0 but some reason text is not taken for an empty window and goes on
            // to verdict().
            const auto result = answer.find("RESULT");
            const auto count = answer.find("COUNT");
            const auto reason = answer.find("REASON");
            if (result != answer.end() && result->second == "FAIL" && count != answer.end() &&
                unicode::trim(count->second) == "0" &&
                (reason == answer.end() || unicode::trim(reason->second).empty()))
                return out;
        }
        answer = verdict(std::move(answer), key);

        const auto count_field = answer.find("COUNT");
        if (count_field == answer.end())
            throw Error(i18n::text("QRZ nie podał liczby QSO.", "QRZ did not give the number of QSOs."));
        std::string why;
        const std::optional<std::uint64_t> count = unsigned_number(count_field->second, &why);
        if (!count) throw Error(i18n::text("Nieprawidłowa liczba QSO z QRZ.", "Invalid QSO count from QRZ."), Error(why));
        // Leaves before ADIF is looked up, so a reply that counts no records needs no ADIF field.
        if (*count == 0) return out;
        ++counted;

        const auto adif_field = answer.find("ADIF");
        if (adif_field == answer.end()) throw Error(i18n::text("Brak danych ADIF z QRZ.", "QRZ sent no ADIF data."));
        adif::Records read = adif::parse_records(adif_field->second, station ? *station : std::string_view(), !station);
        std::size_t total = 0;
        if (!station) {
            if (!read.import.skipped.empty() || read.import.qsos.empty())
                throw Error(i18n::text("Nie udało się odczytać wszystkich QSO z QRZ. Wynik nie został zapisany.",
                                       "Could not read all QSOs from QRZ. The result was not saved."));
            total = read.import.qsos.size();
        } else {
            // Skipped records were sent too and must count: 240 read and 10 skipped make a full
            // page of 250, not a short last one.
            total = read.import.qsos.size() + read.import.skipped.size();
        }
        // COUNT has to describe this request, not the whole window: 612 expects a full 250 here,
        // and a last page of 112 records passes only with a COUNT of 112.
        if (total != std::min<std::uint64_t>(*count, PAGE_SIZE)) throw incomplete_page();

        // Found before the loop below moves the records away. Records without a readable log id
        // are passed over; the page can still be continued from the others.
        std::optional<std::uint64_t> largest;
        for (const model::Qso& q : read.import.qsos) {
            const auto it = q.fields.find("APP_QRZLOG_LOGID");
            if (it == q.fields.end()) continue;
            if (auto id = unsigned_number(it->second)) largest = std::max(largest.value_or(0), *id);
        }
        for (adif::Skipped& s : read.import.skipped)
            out.unreadable.push_back(Unreadable{s.call.value_or(std::string()), std::move(s.reason)});
        // Records are handed on only once their page has passed the count check.
        for (model::Qso& q : read.import.qsos) {
            if (take)
                take(std::move(q));
            else
                out.records.push_back(std::move(q));
        }

        if (total < PAGE_SIZE) return out;
        // A full page must move the cursor forward, or the loop could ask for the same page for
        // ever. With the cursor at 501, a largest id of 500 gives 501 again and is refused.
        // UINT64_MAX is tested first because adding one would wrap to 0.
        if (!largest || *largest == UINT64_MAX || *largest + 1 <= cursor)
            throw Error(i18n::text("QRZ nie zwrócił poprawnej kolejnej strony.", "QRZ did not return a valid next page."));
        cursor = *largest + 1;
        // Reached only after a full page, so a limit of 40 allows 39 full pages and a short one,
        // 9999 records at most; a full fortieth page fails even if nothing follows it.
        if (counted >= page_limit)
            throw Error(i18n::text("Zbyt wiele wyników QRZ dla tych dni. Zaznacz mniej łączności naraz.",
                                   "Too many QRZ results for these days. Select fewer contacts at a time."));
    }
}

std::vector<model::Qso> fetch(Http& transport, std::string_view key, const Window& window, bool confirmed_only,
                              const Deadline& deadline) {
    // Taking `records` alone loses nothing: without a station a skipped record throws, so
    // `unreadable` stays empty.
    return pages(transport, key, window_part(window), std::string(confirmed_only ? "CONFIRMED" : "ALL"), std::nullopt,
                 WINDOW_PAGES, deadline)
        .records;
}

}  // namespace kelvorn::qrz

// The whole-logbook QRZ comparison against its floors, measured in the same run:
//   P, the pairing floor: confirmation_match::pair alone over the same QRZ
//      records and contacts, keyed by the family key, 300 s tolerance.
//   R, the reads floor: one Store::views(), plus adif::parse_records of the
//      400 page texts; W: one read and write of the receipt map.
//   S: a steady-state qrz::compare_full (a second run: no new events), with the
//      in-memory fake serving its 400 pages from texts built before timing.
//      Goal S <= 1.5 x (R + W).
//   First run: the comparison that writes the receipts, confirmations and sent
//      marks, against bench/floor.hpp's append floor scaled to the events it
//      wrote. Goal <= 2 x. The setup's own log is copied back before it; the
//      medians of three first runs, two on copies of the logbook. The pages
//      each run and each floor wrote are printed beside them.
//   M: the matching alone (the log's indexes, each record's slot and status,
//      the groups and the records, the absent list), over the same views and
//      records as P, with nothing downloaded or written. Goal M <= 2 x P.
//   Growth 50,000 -> 100,000 contacts: <= 2.2 x; peak resident growth of S
//      <= 1.5 x R's, each in a forked child.
//   H, the lock hold: the first run on a fresh logbook of each size (a page
//      copy made before its first run, the larger grown from the smaller's),
//      while a writer on a connection of its own logs a contact every 250 ms
//      as the entry does; the longest any of them waited for the write lock.
//      Goal H <= 0.5 s. Beside it the same run writing in one transaction, as
//      the comparison once did, and how many of its contacts were refused.
// Both sizes' logbooks are kept open and take turns at the steady run, the
// floors and the matching, nine rounds each, so that the growth figures compare
// runs taken seconds apart: measured minutes apart, the machine's
// drift moved them more than the code did. Each size's figures are the medians
// of its rounds, and the rounds are printed too.
// The logbook and the QRZ logbook come from tests/support/qrz_compare_log.hpp:
// 90% exact twins, 3% shifted 1-14 minutes, 2% "/P", 3% only at QRZ, 2% only
// here, 30% confirmed. Absolute times are printed too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <sqlite3.h>

#include "adif/adif.hpp"
#include "base/time.hpp"
#include "claim/claim.hpp"
#include "confirmation_match/confirmation_match.hpp"
#include "qrz/accounts.hpp"
#include "qrz/api.hpp"
#include "qrz/compare.hpp"
#include "qrz/download.hpp"
#include "qrz/qrz.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/tables.hpp"

#include "../tests/support/fake_qrz.hpp"
#include "../tests/support/qrz_compare_log.hpp"
#include "floor.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr std::string_view KEY = "ABCD-1234-EF56-7890";
constexpr std::string_view CALL = "SP1ABC";
std::size_t sink = 0;

// The fake's answers, built once per request before timing, then served as they are.
class Served final : public qrz::Http {
public:
    explicit Served(test::FakeQrz& fake) : fake_(fake) {}
    base::SecretBuffer post(const qrz::Form& form) override {
        std::string body;
        for (const qrz::FormPair& p : form) {
            body += p.name;
            body += '=';
            body += p.value.view();
            body += '&';
        }
        const auto it = answers_.find(body);
        if (it != answers_.end()) return base::SecretBuffer(std::string_view(it->second));
        if (frozen) throw Error("a request not served before timing: " + body.substr(body.find("ACTION")));
        const base::SecretBuffer answer = fake_.post(form);
        return base::SecretBuffer(std::string_view(answers_.emplace(body, std::string(answer.view())).first->second));
    }
    std::vector<std::string> adif_texts() const {
        std::vector<std::string> out;
        for (const auto& [body, answer] : answers_) {
            const qrz::Answer a = qrz::parse_answer(answer);
            if (const auto it = a.find("ADIF"); it != a.end()) out.push_back(it->second);
        }
        return out;
    }
    bool frozen = false;

private:
    test::FakeQrz& fake_;
    std::map<std::string, std::string> answers_;
};

double reads_ms(store::Store& s, const std::vector<std::string>& pages) {
    const Clock::time_point start = Clock::now();
    sink += s.views().size();
    for (const std::string& page : pages) sink += adif::parse_records(page, CALL, false).import.qsos.size();
    return ms_since(start);
}

double receipts_ms(store::Store& s) {
    const Clock::time_point start = Clock::now();
    sqlite::Transaction tx(s.connection(), sqlite::Begin::immediate);
    qrz::Receipts map = qrz::receipts(s);
    qrz::save_receipts(s, map);
    tx.commit();
    sink += map.size();
    return ms_since(start);
}

double compare_ms(store::Store& s, qrz::Http& transport, base::Clock& clock) {
    const Clock::time_point start = Clock::now();
    const qrz::FullComparison full = qrz::compare_full(s, transport, clock);
    const double ms = ms_since(start);
    sink += full.comparison.matched + full.absent.size();
    return ms;
}

double pair_ms(const std::vector<confirmation_match::ServiceRecord>& records, const std::vector<model::Qso>& contacts) {
    const Clock::time_point start = Clock::now();
    const auto matches = confirmation_match::pair(records, contacts, 300, [](const model::Qso& q, bool base) {
        qrz::FamilyKey k = qrz::family(q);
        if (base) k[1] = claim::base_call(q.call);
        return k;
    });
    sink += matches.size();
    return ms_since(start);
}

double matching_ms(const std::vector<model::QsoView>& views, const std::map<base::Uuid, model::Qso>& trash,
                   const std::vector<model::Qso>& downloaded) {
    std::vector<model::Qso> copy = downloaded;
    const Clock::time_point start = Clock::now();
    const qrz::LogSide side(views, trash);
    qrz::AccountRecords account(&side);
    for (model::Qso& q : copy) account.add(std::move(q));
    sink += account.read_statuses() ? 1 : 0;
    qrz::Matching m;
    sink += qrz::match_account(side, CALL, account, m).size();
    qrz::finish_matching(m);
    const double ms = ms_since(start);
    sink += m.comparison.matched + m.absent.size();
    return ms;
}

struct Measure {
    std::size_t contacts = 0, records = 0;
    double first = 0, append_floor = 0;
    double steady = 0, reads = 0, receipts = 0, pair = 0, matching = 0;
};

// One logbook and its QRZ logbook, ready for steady runs: both sizes are kept
// at once so that their steady runs can take turns.
struct Logbook {
    std::filesystem::path folder;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<Served> served;
    std::vector<std::string> pages;
    std::vector<confirmation_match::ServiceRecord> records;
    std::vector<model::Qso> downloaded, contacts;
    std::vector<model::QsoView> views;
    std::map<base::Uuid, model::Qso> trash;
    Measure m;
    std::vector<double> st, rd, rc, pr, mt;  // one figure per round
};

// Entries [from, to) into the log and, when `fake` is given, into the QRZ logbook.
void add_entries(store::Store& s, test::FakeQrz* fake, std::uint64_t from, std::uint64_t to) {
    std::vector<model::Qso> batch;
    for (std::uint64_t i = from; i < to; ++i) {
        test::QrzEntry e = test::qrz_entry(i, std::string(CALL));
        if (e.here) batch.push_back(std::move(*e.here));
        if (e.there && fake) fake->add(*e.there);
        if (batch.size() == 10'000 || i + 1 == to) {
            sink += s.create_contacts_with(std::move(batch), store::quiet).size();
            batch.clear();
        }
    }
}

// A page-for-page copy of the logbook's database under `to`, opened as a store
// of its own: the larger logbook grows from the smaller one's very file, as it
// did when one store grew in place.
std::unique_ptr<store::Store> copy_store(store::Store& from, const std::filesystem::path& to,
                                         std::shared_ptr<secure_store::SecureStore> secure) {
    bench::copy_database(from, to);
    return std::make_unique<store::Store>(store::Store::open_with_secure_store(to, std::move(secure)));
}

// The first run over what `book` holds now, against the append floor. One
// run is one sample of a write that waits for the disk twice, which other
// work on the machine moved by half between runs: the first run is taken
// FIRST_ROUNDS times, on page copies of the logbook and last on the logbook
// itself, each beside its floor, and the medians count.
constexpr int FIRST_ROUNDS = 3;

void first_run(Logbook& book, test::FakeQrz& fake, base::Clock& clock, const std::filesystem::path& floor_folder,
               const std::shared_ptr<secure_store::SecureStore>& secure) {
    store::Store& s = *book.store;
    // Every page text before the clock starts; the frozen answers stay this
    // logbook's while the fake grows for a larger one.
    book.served = std::make_unique<Served>(fake);
    {
        qrz::Deadline none{&clock, INT64_MAX};
        (void)qrz::verdict(qrz::exchange(*book.served, KEY, "STATUS"), KEY);
        (void)qrz::pages(*book.served, KEY, "BETWEEN:2020-01-01+2030-01-01,", std::string("ALL"), std::string(CALL),
                         2000, none);
        book.served->frozen = true;
    }
    book.pages = book.served->adif_texts();
    Measure& m = book.m;
    m.records = fake.records().size();

    // The contacts were written in steps, which lets the write-ahead log grow
    // long and leaves it so: the next commit, whoever makes it, copies it all
    // back. That is the setup's work, not the comparison's, and the floor's
    // fresh database has none: copied back here, before the clock. The file
    // keeps its length, as it does after any checkpoint.
    {
        sqlite::Statement st = s.connection().prepare("PRAGMA wal_checkpoint(PASSIVE)");
        if (!st.step() || st.column_int64(0) != 0 || st.column_int64(1) != st.column_int64(2))
            throw Error("the log could not be copied back before the first run");
    }
    std::vector<double> firsts, floors;
    std::vector<long> pages, floor_pages;
    std::int64_t written = 0;
    for (int round = 0; round < FIRST_ROUNDS; ++round) {
        const bool own = round + 1 == FIRST_ROUNDS;
        const std::filesystem::path copy_folder = floor_folder / ("copy-" + std::to_string(round));
        std::unique_ptr<store::Store> copy;
        if (!own) copy = copy_store(s, copy_folder, secure);
        store::Store& target = own ? s : *copy;
        const std::int64_t events_before = bench::scalar(target.connection(), "SELECT count(*) FROM confirmations");
        (void)bench::pages_written(target.connection());
        firsts.push_back(compare_ms(target, *book.served, clock));
        pages.push_back(bench::pages_written(target.connection()));
        written = bench::scalar(target.connection(), "SELECT count(*) FROM confirmations") - events_before;
        const std::filesystem::path floor_at = floor_folder / ("floor-" + std::to_string(round));
        std::filesystem::create_directories(floor_at);
        const bench::Floor floor = bench::floor_of(target.connection(), floor_at);
        const double share =
            static_cast<double>(written) / static_cast<double>(std::max<std::size_t>(1, floor.signatures));
        floors.push_back(floor.ms * share);
        floor_pages.push_back(static_cast<long>(static_cast<double>(floor.pages) * share));
        copy.reset();
        std::filesystem::remove_all(copy_folder);
        std::filesystem::remove_all(floor_at);
    }
    m.first = bench::median(firsts);
    m.append_floor = bench::median(floors);
    std::printf("  first run over %zu QRZ records wrote %lld confirmation events; rounds, ms:", m.records,
                static_cast<long long>(written));
    for (int round = 0; round < FIRST_ROUNDS; ++round) std::printf(" %.0f/%.0f", firsts[round], floors[round]);
    std::printf(" (run/floor)\n  pages written, run/floor (the floor's scaled as its time):");
    for (int round = 0; round < FIRST_ROUNDS; ++round) std::printf(" %ld/%ld", pages[round], floor_pages[round]);
    std::printf("\n");
}

// The inputs of the steady runs' floors, made after both first runs: the larger
// logbook's first run then meets a process holding no more than it did when
// the sizes were measured one after the other.
void prepare_floors(Logbook& book) {
    store::Store& s = *book.store;
    for (const std::string& page : book.pages)
        for (model::Qso& q : adif::parse_records(page, CALL, false).import.qsos) {
            book.downloaded.push_back(q);
            book.records.push_back(confirmation_match::ServiceRecord{std::move(q), false});
        }
    book.views = s.views();
    book.trash = s.trashed();
    for (const model::QsoView& v : book.views)
        if (const model::Qso* q = v.qso()) book.contacts.push_back(*q);
    book.m.contacts = book.contacts.size();
}

// The summary lines of one size, from the medians of its rounds.
void report(Logbook& book, base::Clock& clock) {
    Measure& m = book.m;
    m.steady = bench::median(book.st);
    m.reads = bench::median(book.rd);
    m.receipts = bench::median(book.rc);
    m.pair = bench::median(book.pr);
    m.matching = bench::median(book.mt);
    const double base_ms = m.reads + m.receipts;
    std::printf("at %zu contacts, %zu QRZ records in %zu pages (medians of %zu rounds):\n", m.contacts, m.records,
                book.pages.size(), book.st.size());
    std::printf("  first run %.0f ms; append floor for its events %.0f ms; %.2f x (goal <= 2)\n", m.first,
                m.append_floor, m.first / std::max(0.001, m.append_floor));
    std::printf("  steady compare_full %.0f ms; reads floor %.0f ms + receipt write %.0f ms; %.2f x (goal <= 1.5)\n",
                m.steady, m.reads, m.receipts, m.steady / base_ms);
    std::printf("  confirmation_match::pair alone %.0f ms; compare_full is %.2f x it\n", m.pair, m.steady / m.pair);
    std::printf("  matching alone %.0f ms; %.2f x pair (goal <= 2)\n", m.matching, m.matching / m.pair);

    store::Store& s = *book.store;
    const auto [r_start, r_peak] = bench::in_child([&] {
        const long b = bench::reset_peak();
        (void)reads_ms(s, book.pages);
        return std::pair<long, long>{b, bench::peak_since_reset_mb()};
    });
    const auto [c_start, c_peak] = bench::in_child([&] {
        const long b = bench::reset_peak();
        (void)compare_ms(s, *book.served, clock);
        return std::pair<long, long>{b, bench::peak_since_reset_mb()};
    });
    std::printf("  peak growth: compare_full %ld MB, reads floor %ld MB; %.2f x (goal <= 1.5)\n", c_peak - c_start,
                r_peak - r_start,
                static_cast<double>(c_peak - c_start) / static_cast<double>(std::max(1L, r_peak - r_start)));
}

// How long a connection waits for the write lock before it refuses a write.
constexpr double BUSY_WAIT_MS = 5000;

// The write lock as the entry meets it during a first run: a writer on a
// connection of its own logs a contact every 250 ms until the run ends.
struct Hold {
    double longest_ms = 0;  // the longest wait for the lock
    double run_ms = 0;
    std::size_t logged = 0, refused = 0;
};

Hold hold_run(const std::filesystem::path& folder, qrz::Http& transport, base::Clock& clock,
              const std::shared_ptr<secure_store::SecureStore>& secure, const store::BatchSteps& steps) {
    store::Store s = store::Store::open_with_secure_store(folder, secure);
    store::Store entry_store = store::Store::open_with_secure_store(folder, secure);
    Hold h;
    std::atomic<bool> done{false};
    std::thread entry([&] {
        auto next = Clock::now();
        for (int i = 0; !done; ++i) {
            next += std::chrono::milliseconds(250);
            std::this_thread::sleep_until(next);
            model::Qso q = *test::qrz_entry(0, std::string(CALL)).here;
            q.call = "SP9L" + std::to_string(i);
            try {
                const Clock::time_point start = Clock::now();
                sqlite::Transaction tx(entry_store.connection(), sqlite::Begin::immediate);
                h.longest_ms = std::max(h.longest_ms, ms_since(start));
                entry_store.create_event(base::Uuid::v4(), model::Change::put(std::move(q)), {});
                tx.commit();
                ++h.logged;
            } catch (const Error&) {
                ++h.refused;
            }
        }
    });
    const Clock::time_point start = Clock::now();
    sink += qrz::compare_full(s, transport, clock, steps).comparison.matched;
    h.run_ms = ms_since(start);
    done = true;
    entry.join();
    return h;
}

void print_rounds(const char* name, const std::vector<double>& small, const std::vector<double>& large) {
    std::printf("  %-21s", name);
    for (std::size_t i = 0; i < small.size(); ++i) std::printf(" %5.0f/%-5.0f", small[i], large[i]);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < small.size(); ++i) ratios.push_back(large[i] / small[i]);
    std::printf("  ratios");
    for (const double r : ratios) std::printf(" %.2f", r);
    std::printf(", median %.2f\n", bench::median(ratios));
}

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    base::ManualClock clock(1'715'328'000'000, 1'000'000);
    test::FakeQrz fake{std::string(KEY)};
    const base::Uuid secret = base::Uuid::v4();
    secure->create(secret, base::SecretBuffer(KEY));

    Logbook small, large;
    small.folder = folder / "small";
    large.folder = folder / "large";
    std::filesystem::create_directories(small.folder);
    small.store =
        std::make_unique<store::Store>(store::Store::init_with_secure_store(small.folder, "radio", true, secure));
    store::set_meta(small.store->connection(), qrz::ACCOUNTS_KEY,
                    qrz::Accounts{{std::string(CALL), qrz::Account{secret}}});

    add_entries(*small.store, &fake, 0, 51'500);
    // The fresh logbook the lock holds are measured on, before any comparison.
    bench::copy_database(*small.store, folder / "fresh-small");
    first_run(small, fake, clock, folder / "first-51500", secure);
    // The larger logbook is the smaller one's after its first run, grown by the
    // second half: its first run writes only the second half's events.
    large.store = copy_store(*small.store, large.folder, secure);
    add_entries(*large.store, &fake, 51'500, 103'000);
    first_run(large, fake, clock, folder / "first-103000", secure);
    prepare_floors(small);
    prepare_floors(large);

    // The two sizes take turns, the one first in a round second in the next, so
    // that the machine's drift over the minutes of the rounds falls on both
    // alike; within a turn the figures follow each other as they did when each
    // size was measured on its own.
    constexpr int ROUNDS = 9;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::vector<Logbook*> order = round % 2 == 0 ? std::vector<Logbook*>{&small, &large}
                                                           : std::vector<Logbook*>{&large, &small};
        for (Logbook* b : order) {
            b->st.push_back(compare_ms(*b->store, *b->served, clock));
            b->rd.push_back(reads_ms(*b->store, b->pages));
            b->rc.push_back(receipts_ms(*b->store));
            b->pr.push_back(pair_ms(b->records, b->contacts));
            b->mt.push_back(matching_ms(b->views, b->trash, b->downloaded));
        }
    }

    report(small, clock);
    report(large, clock);
    const Measure& m50 = small.m;
    const Measure& m100 = large.m;
    std::printf("rounds, ms at %zu / %zu contacts:\n", m50.contacts, m100.contacts);
    print_rounds("steady compare_full", small.st, large.st);
    print_rounds("reads floor", small.rd, large.rd);
    print_rounds("receipt write", small.rc, large.rc);
    print_rounds("pair", small.pr, large.pr);
    print_rounds("matching", small.mt, large.mt);
    std::printf("growth %zu -> %zu contacts: steady compare_full %.2f x, first run %.2f x, matching %.2f x "
                "(goal <= 2.2); reads floor %.2f x, pair %.2f x\n",
                m50.contacts, m100.contacts, m100.steady / m50.steady, m100.first / m50.first,
                m100.matching / m50.matching, m100.reads / m50.reads, m100.pair / m50.pair);
    std::printf("  of medians of %d alternating rounds; receipt write %.2f x, reads floor + receipt write %.2f x\n",
                ROUNDS, m100.receipts / m50.receipts, (m100.reads + m100.receipts) / (m50.reads + m50.receipts));
    std::printf("peak resident size: %ld MB\n", bench::peak_mb());

    // The lock holds last, on fresh page copies, so that they move none of the figures above.
    {
        store::Store fresh = store::Store::open_with_secure_store(folder / "fresh-small", secure);
        bench::copy_database(fresh, folder / "fresh-large");
        store::Store grown = store::Store::open_with_secure_store(folder / "fresh-large", secure);
        add_entries(grown, nullptr, 51'500, 103'000);
    }
    std::printf("lock hold of a first run, a contact logged every 250 ms meanwhile (goal <= 500 ms):\n");
    const std::pair<Logbook*, const char*> sizes[] = {{&small, "fresh-small"}, {&large, "fresh-large"}};
    for (const auto& [book, name] : sizes) {
        const std::filesystem::path fresh = folder / name;
        const std::filesystem::path once = folder / (std::string(name) + "-once");
        {
            store::Store from = store::Store::open_with_secure_store(fresh, secure);
            bench::copy_database(from, once);
        }
        const Hold stepped = hold_run(fresh, *book->served, clock, secure, store::BatchSteps{});
        const Hold whole =
            hold_run(once, *book->served, clock, secure, store::BatchSteps{.confirmations = SIZE_MAX});
        // A contact refused waited out the connection's whole busy wait: its
        // wait was longer than any that got in.
        const auto longest = [](const Hold& h) {
            return h.refused > 0 ? fmt::format("over {:.0f}", BUSY_WAIT_MS) : fmt::format("{:.0f}", h.longest_ms);
        };
        std::printf("  at %zu contacts: in steps, longest wait %s ms (%zu logged, %zu refused, run %.0f ms); "
                    "in one transaction %s ms (%zu logged, %zu refused, run %.0f ms)\n",
                    book->m.contacts, longest(stepped).c_str(), stepped.logged, stepped.refused, stepped.run_ms,
                    longest(whole).c_str(), whole.logged, whole.refused, whole.run_ms);
        std::filesystem::remove_all(once);
        std::filesystem::remove_all(fresh);
    }
    return sink == 0 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }

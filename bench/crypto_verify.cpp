// Signing and strict verification of 100,000 event-sized envelopes, beside
// libsodium's raw crypto_sign_verify_detached over the same messages. Goal: our
// verification (key checks, hex, canonical form rebuilt from the body, message
// assembly) within 1.2x of the raw check, so that the canonical form and the
// checks never dominate a whole-log replay.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"

namespace {

using namespace kelvorn;

// Compares the cost of Signed::verify with that of the bare libsodium check. A fixture shared by
// the benchmarks signs generated bodies once and rebuilds the exact bytes behind each signature,
// so both sides check the same signatures. The benchmarks leave their best times in file-level
// variables, and a static object's destructor prints the ratios at exit.
constexpr std::size_t COUNT = 100000;

// Shaped like a log event carrying a contact: ids, chain links, a nested payload.
struct Payload {
    std::string call, start_utc, band, mode;
    std::uint64_t frequency_hz = 0;
    // The value is skipped, not decoded, so a body that went through read would come back empty.
    // The benchmark makes its bodies in memory instead.
    static Payload read(json::Input& in) {
        in.skip_value();
        return {};
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("call", call);
        w.member("start_utc", start_utc);
        w.member("band", band);
        w.member("mode", mode);
        w.key("frequency_hz");
        w.u64(frequency_hz);
        w.end_object();
    }
};

struct EventBody {
    std::string event_id, device_id, timestamp, entity_id;
    std::uint64_t sequence = 0;
    Payload payload;
    std::string previous_event_hash;
    std::vector<std::string> parents;
    static EventBody read(json::Input& in) {
        in.skip_value();
        return {};
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("event_id", event_id);
        w.member("device_id", device_id);
        w.key("sequence");
        w.u64(sequence);
        w.member("timestamp", timestamp);
        w.member("entity_id", entity_id);
        w.key("payload");
        payload.write(w);
        w.member("previous_event_hash", previous_event_hash);
        w.key("parents");
        w.begin_array();
        // make_body leaves parents unset, so in this benchmark the array is written empty.
        for (const auto& p : parents) w.string(p);
        w.end_array();
        w.end_object();
    }
};

std::string uuid_like(std::uint64_t i, std::uint64_t salt) {
    // The salts 1 and 2 are smaller than the factor 7919, so the two ids of a body and those of
    // other bodies come from different inputs: i = 1 hashes "7920" and "7921", i = 2 hashes
    // "15839" and "15840".
    const auto h = crypto::hash_bytes(std::to_string(i * 7919 + salt));
    // Characters 12 and 16 of the hash are passed over; the fixed 4 and 8 in their places are the
    // version and variant digits of a UUID. The hash must have at least 32 characters.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" +
           h.substr(20, 12);
}

EventBody make_body(std::uint64_t i) {
    EventBody e;
    e.event_id = uuid_like(i, 1);
    e.device_id = "5e2d9a41-7c3b-4e8f-a6d2-1b9c8e7f6a5d";
    e.sequence = i + 1;
    // Day and minute keep a fixed width, so every timestamp has the same length: i = 57 gives day
    // 1 + 3 and minute 10 + 7, that is 2025-06-04T12:17:00Z.
    e.timestamp = "2025-06-0" + std::to_string(1 + i % 9) + "T12:" + std::to_string(10 + i % 50) + ":00Z";
    e.entity_id = uuid_like(i, 2);
    e.payload = Payload{"DL" + std::to_string(i % 10) + "ABC", "2025-06-01T12:34:56Z", "20m", "SSB",
                        14200000 + i % 150000};
    // This hashes the index, not the event before, so the bodies form no real chain. That is
    // enough here, because each envelope is signed and verified by itself.
    e.previous_event_hash = crypto::hash_bytes(std::to_string(i));
    return e;
}

struct Fixture {
    // The key is new in every run, so the signatures differ between runs while the bodies stay the
    // same. The constructor body needs the signer, which is ready by then as a member initializer.
    crypto::Signer signer = crypto::Signer::from_secret(crypto::random_key().view());
    std::vector<crypto::Signed<EventBody>> envelopes;
    std::vector<std::string> messages;  // tag || 0x00 || canonical body, for the raw check
    std::vector<std::array<unsigned char, 64>> signatures;
    crypto::Key key{};
    std::size_t body_bytes = 0;

    Fixture() {
        envelopes.reserve(COUNT);
        for (std::size_t i = 0; i < COUNT; ++i)
            envelopes.push_back(crypto::Signed<EventBody>::create(make_body(i), signer, crypto::tag::event));
        // Converted once here, so the raw loop has no key conversion in its time.
        key = crypto::public_key(signer.public_key());
        messages.reserve(COUNT);
        // Resized, not just reserved, because decode_to below writes into elements that must
        // already exist.
        signatures.resize(COUNT);
        for (std::size_t i = 0; i < COUNT; ++i) {
            const auto c = crypto::canonical(envelopes[i].body);
            body_bytes += c.size();
            std::string m(crypto::tag::event);
            // The zero byte has to be appended as a character: adding the literal "\0" as a C
            // string would append nothing, and the raw check would then fail on every message.
            m.push_back('\0');
            m += c;
            messages.push_back(std::move(m));
            base::hex::decode_to(envelopes[i].signature, signatures[i]);
        }
    }
};

Fixture& fixture() {
    // Built on the first call, which each benchmark makes before its timed loop. sodium_init comes
    // before the Fixture, whose signer needs a random key; it returns 1 when the library is
    // already initialized, so only a negative result is a failure.
    static Fixture f = [] {
        if (sodium_init() < 0) std::abort();
        Fixture made;
        std::printf("%zu envelopes, canonical body %.0f bytes on average\n", COUNT,
                    static_cast<double>(made.body_bytes) / COUNT);
        return made;
    }();
    return f;
}

// Seconds for one pass over all envelopes; 0 means not measured yet, which both keep_best and
// Summary rely on.
double best_ours = 0, best_raw = 0, side_ours = 0, side_raw = 0;

void keep_best(double& best, double seconds) {
    if (best == 0 || seconds < best) best = seconds;
}

void BM_Sign(benchmark::State& state) {
    auto& f = fixture();
    const crypto::Signer& signer = f.signer;
    for (auto _ : state) {
        for (std::size_t i = 0; i < COUNT; ++i) {
            auto st = signer.sign(f.envelopes[i].body, crypto::tag::event);
            benchmark::DoNotOptimize(st);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

void BM_VerifyOurs(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Timed by hand as well, because Summary needs the figure after the framework has
        // finished.
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < COUNT; ++i) f.envelopes[i].verify(f.signer.public_key(), crypto::tag::event);
        keep_best(best_ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

void BM_VerifyRaw(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < COUNT; ++i) {
            const auto& m = f.messages[i];
            // libsodium returns 0 for a valid signature. A failure here would suggest that the
            // message rebuilt in Fixture is not the one that was signed.
            if (crypto_sign_verify_detached(f.signatures[i].data(), reinterpret_cast<const unsigned char*>(m.data()),
                                            m.size(), f.key.data()) != 0)
                state.SkipWithError("raw verification failed");
        }
        keep_best(best_raw, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// What our check adds besides the raw verification, measured alone.
void BM_CanonicalBody(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        for (std::size_t i = 0; i < COUNT; ++i) {
            auto c = crypto::canonical(f.envelopes[i].body);
            benchmark::DoNotOptimize(c);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// The two checks in alternating slices of 1,000 envelopes over the same 100,000,
// each side timed on its own: a change of clock speed during the run hits both
// alike, which separate runs of several seconds each do not guarantee.
void BM_VerifySideBySide(benchmark::State& state) {
    auto& f = fixture();
    // Must divide COUNT without remainder, here into 100 slices; otherwise the inner loops would
    // run past the end of the vectors in the last slice.
    constexpr std::size_t SLICE = 1000;
    for (auto _ : state) {
        double ours = 0, raw = 0;
        for (std::size_t start = 0; start < COUNT; start += SLICE) {
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t i = start; i < start + SLICE; ++i) {
                const auto& m = f.messages[i];
                if (crypto_sign_verify_detached(f.signatures[i].data(),
                                                reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                                f.key.data()) != 0)
                    state.SkipWithError("raw verification failed");
            }
            // This one reading ends the raw slice and starts ours, so no time falls between the
            // two.
            const auto t1 = std::chrono::steady_clock::now();
            for (std::size_t i = start; i < start + SLICE; ++i)
                f.envelopes[i].verify(f.signer.public_key(), crypto::tag::event);
            const auto t2 = std::chrono::steady_clock::now();
            raw += std::chrono::duration<double>(t1 - t0).count();
            ours += std::chrono::duration<double>(t2 - t1).count();
        }
        // Each side keeps its own best, so the printed ratio may mix passes: ours 5.0 and 5.2 s
        // with raw 4.5 and 4.4 s gives 5.0 / 4.4. The counters below hold the ratio of a single
        // pass.
        keep_best(side_ours, ours);
        keep_best(side_raw, raw);
        state.counters["ours_s"] = ours;
        state.counters["raw_s"] = raw;
        state.counters["ratio"] = ours / raw;
    }
    // Doubled because every envelope is verified twice in a pass, once by each side.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT * 2));
}

// The figures the goal is about, printed once the benchmarks are done.
struct Summary {
    // Runs at program exit, after main has returned. A benchmark left out by a filter leaves its
    // times at 0, and the line that needs them is not printed.
    ~Summary() {
        if (best_ours > 0 && best_raw > 0)
            std::printf("separate runs, ours / raw: %.3f s / %.3f s = %.3fx\n", best_ours, best_raw,
                        best_ours / best_raw);
        if (side_ours > 0 && side_raw > 0)
            std::printf("side by side, ours / raw: %.3f s / %.3f s = %.3fx (goal: at most 1.2x)\n", side_ours,
                        side_raw, side_ours / side_raw);
    }
} summary;

// One iteration is enough, since a pass already covers 100,000 envelopes.
BENCHMARK(BM_Sign)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VerifyRaw)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VerifyOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
// Two repetitions give keep_best two passes to choose from.
BENCHMARK(BM_VerifySideBySide)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_CanonicalBody)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

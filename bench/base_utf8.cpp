// UTF-8 checking runs on every text that comes from outside, whole files
// included. Goal: 100 MB of mostly-ASCII text (an ADIF export, a JSON backup)
// checked in well under 100 ms on one core; Polish text, mostly multi-byte runs,
// in well under a second.
#include <benchmark/benchmark.h>

#include <string>

#include "base/utf8.hpp"

namespace {

constexpr std::size_t SIZE = 100u << 20;

std::string repeat_to_size(std::string_view unit) {
    std::string s;
    s.reserve(SIZE + unit.size());
    while (s.size() < SIZE) s.append(unit);
    return s;
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        const bool ok = kelvorn::base::valid_utf8(text);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("input unexpectedly invalid");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Utf8_Ascii100MB(benchmark::State& state) {
    static const std::string text = repeat_to_size("<CALL:5>SP9XY <BAND:3>20m <MODE:3>FT8 <EOR>\n");
    run(state, text);
}

void BM_Utf8_AsciiWithNames100MB(benchmark::State& state) {
    // An ADIF-like record with one Polish name per line.
    static const std::string text =
        repeat_to_size("<CALL:5>SP9XY <NAME:14>Paweł Żółtek <QTH:6>Kraków <EOR>\n");
    run(state, text);
}

void BM_Utf8_Polish100MB(benchmark::State& state) {
    static const std::string text = repeat_to_size("zażółć gęślą jaźń łódź źdźbło ");
    run(state, text);
}

BENCHMARK(BM_Utf8_Ascii100MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8_AsciiWithNames100MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8_Polish100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

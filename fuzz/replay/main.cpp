// Replays seed corpora through the fuzz targets without libFuzzer:
//   fuzz_replay TARGET PATH...
//   fuzz_replay          (every target of the program over its own corpus)
// Each PATH is a file or a folder of files (not descended into); every file is
// one input, fed whole to the target's entry point, as libFuzzer does. A target
// signals a fault by aborting, so an input that breaks its reader ends the run
// with the file's name on stderr. No files at all is a failure too: a target
// without seeds guards nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define KELVORN_FUZZ_TARGET(name) extern "C" int fuzz_entry_##name(const std::uint8_t*, std::size_t);
#define KELVORN_FUZZ_TARGET_INIT(name) \
    KELVORN_FUZZ_TARGET(name)          \
    extern "C" int fuzz_init_##name(int*, char***);
#include "fuzz_targets.inc"
#undef KELVORN_FUZZ_TARGET
#undef KELVORN_FUZZ_TARGET_INIT

#include "fuzz_corpus.hpp"

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);
using Init = int (*)(int*, char***);

struct Target {
    std::string_view name;
    Entry entry;
    Init init;
};

#define KELVORN_FUZZ_TARGET(name) Target{#name, fuzz_entry_##name, nullptr},
#define KELVORN_FUZZ_TARGET_INIT(name) Target{#name, fuzz_entry_##name, fuzz_init_##name},
const Target targets[] = {
#include "fuzz_targets.inc"
};
#undef KELVORN_FUZZ_TARGET
#undef KELVORN_FUZZ_TARGET_INIT

std::vector<std::filesystem::path> inputs(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> found;
    for (const auto& p : paths) {
        if (std::filesystem::is_directory(p)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            found.insert(found.end(), files.begin(), files.end());
        } else {
            found.push_back(p);
        }
    }
    return found;
}

// Every file of `paths` through the target; 0 when all passed.
int replay(const Target& target, const std::vector<std::filesystem::path>& paths, int& argc, char**& argv) {
    const std::vector<std::filesystem::path> files = inputs(paths);
    if (files.empty()) {
        std::fprintf(stderr, "%.*s: no inputs\n", static_cast<int>(target.name.size()), target.name.data());
        return 1;
    }
    if (target.init) target.init(&argc, &argv);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Named first: a fault aborts the program.
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(target.name.size()), target.name.data(), file.c_str());
        // A copy of exactly the input's size, so that a read past the end is
        // caught under AddressSanitizer as it is under libFuzzer.
        std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        target.entry(data.empty() ? nullptr : data.data(), data.size());
    }
    std::printf("%.*s: %zu inputs replayed\n", static_cast<int>(target.name.size()), target.name.data(), files.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        for (const Target& target : targets)
            if (replay(target, {std::filesystem::path(KELVORN_FUZZ_CORPUS) / target.name}, argc, argv) != 0) return 1;
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s [TARGET PATH...]\n", argv[0]);
        return 2;
    }
    const std::string_view wanted = argv[1];
    const auto target =
        std::find_if(std::begin(targets), std::end(targets), [&](const Target& t) { return t.name == wanted; });
    if (target == std::end(targets)) {
        std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
        return 2;
    }
    return replay(*target, std::vector<std::filesystem::path>(argv + 2, argv + argc), argc, argv);
}

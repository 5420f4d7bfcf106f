#pragma once
// Stages of long operations and the progress callback that reports them. The
// desktop forwards each report to the front end as stage, done and total.
#include <cstddef>
#include <functional>
#include <string_view>

namespace kelvorn::store {

// `write`: a batch written in steps, each signing and saving its part, with
// done and total counted in contacts over the whole batch.
enum class Stage { sign, verify, save, write };

constexpr std::string_view stage_text(Stage stage) noexcept {
    switch (stage) {
        case Stage::sign: return "sign";
        case Stage::verify: return "verify";
        case Stage::save: return "save";
        case Stage::write: return "write";
    }
    return "save";
}

// Called on the caller's thread only.
using Progress = std::function<void(Stage, std::size_t done, std::size_t total)>;

// For local writers that report nothing.
inline void quiet(Stage, std::size_t, std::size_t) noexcept {}

// How a large batch is cut into steps, after any of which a writer waiting
// for the lock gets its turn. A step of the default size is about a third of a
// second of signing and projecting.
struct BatchSteps {
    std::size_t contacts = 2048;
    // Run inside each step's transaction just before it ends, with the items
    // the batch will have written once it does: where a long job can note how
    // far it got in the same transaction, and a seam for tests.
    std::function<void(std::size_t written)> before_commit = nullptr;
    // Contacts per step of a batch of confirmations. Its events add entries at
    // random places to the log's largest indexes, and a commit for a waiting
    // writer writes every leaf the step dirtied: with an eighth of a step of
    // new contacts, the writer waits for the rest of such a step and its commit
    // at most, measured at about half a second on a loaded disk.
    std::size_t confirmations = 256;
};

}  // namespace kelvorn::store

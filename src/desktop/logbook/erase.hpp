#pragma once
// Removing a logbook (erase.cpp): the preview of what is lost, the secrets a
// logbook keeps and the removal of its database files.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::desktop {

// Adds the secure-storage ids one kind of secret of a logbook keeps.
using SecretCollector = void (*)(store::Store&, std::vector<base::Uuid>&);
// Every collector, in the order erase deletes: this device's identity first.
std::span<const SecretCollector> secret_collectors();

// Moves the database and its companions that exist into a new "removed-<uuid>"
// folder of `folder`, then deletes that folder. A failed move puts back what
// was moved, removes the holding folder and fails with "cannot remove the
// logbook's files; close other programs using it and try again".
void remove_database_files(const std::filesystem::path& folder);

// What removing a logbook loses, from its snapshot: its name, live contacts,
// the other devices not revoked, whether one of them holds everything this
// device holds, and whether this device holds the collection's key.
struct Removal {
    std::string name;
    std::uint64_t contacts = 0;
    std::uint64_t devices = 0;
    bool elsewhere = false;
    bool holds_key = false;

    // {name, contacts, devices, elsewhere, holds_key}, in this order.
    void write(json::Writer& w) const;
    friend bool operator==(const Removal&, const Removal&) = default;
};
// The preview of a snapshot view; a snapshot of another shape fails.
Removal removal_of(const json::Value& snapshot);

}  // namespace kelvorn::desktop

#pragma once
// Three request bodies the page cannot do without, on the store alone: creating
// this device's logbook, renaming it, and taking contacts back out of the trash.
// The desktop dispatcher's slots call these with the request's fields.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "secure_store/secure_store.hpp"
#include "store/store.hpp"

namespace kelvorn::page_commands {

// The request {name, join_device, logbook, listener} of `init`.
struct InitRequest {
    std::string name;  // this device's name
    bool join_device = false;
    std::optional<std::string> logbook;  // the logbook's name, for a new collection
    bool listener = false;               // a listener station's logbook
};

// Creates the device identity in `folder` and, unless the device is to join a
// collection made elsewhere, a new collection with this device as its authority,
// then its name and the listener setting. A folder that already holds a logbook
// is refused by the store and left as it was.
store::Store init(const std::filesystem::path& folder, const InitRequest& request,
                  std::shared_ptr<secure_store::SecureStore> secure);

// The store trims and checks the name ("enter a log name" when blank).
void rename_logbook(store::Store& store, std::string_view name);

// Checks every id against the trash before writing anything, then restores each
// once with the content the trash keeps, naming the heads read in the check.
// Answers the number restored.
std::size_t restore_contacts(store::Store& store, const std::vector<base::Uuid>& ids);

}  // namespace kelvorn::page_commands

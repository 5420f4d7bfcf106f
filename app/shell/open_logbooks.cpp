#include "shell/backend.hpp"

namespace kelvorn::desktop {

// The logbooks plug in here: open the data folder's logbooks, install the
// change handler and then the progress handler, start their background work,
// and answer an adapter that implements Backend over them and Facade over each
// logbook's facade. Until then the shell runs without logbooks.
std::shared_ptr<Backend> open_logbooks(const std::filesystem::path&, Notifications) {
    return unavailable_backend();
}

}  // namespace kelvorn::desktop

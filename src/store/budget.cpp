#include "store/budget.hpp"

#include "base/error.hpp"

namespace kelvorn::store {

void Budget::write(std::string_view bytes) {
    if (bytes.size() > remaining_) throw Error("pending dependencies exceed 16 MiB", "io");
    remaining_ -= bytes.size();
}

}  // namespace kelvorn::store

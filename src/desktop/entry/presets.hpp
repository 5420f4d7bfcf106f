#pragma once
// The preset and operating-context commands. Each writes through the store and
// answers with the snapshot, built by the frame afterwards.
#include <optional>
#include <string>

#include "base/uuid.hpp"

namespace kelvorn::operating {
struct Operating;
}
namespace kelvorn::equipment {
class Hardware;
}

namespace kelvorn::desktop {

class Desktop;

void save_preset(Desktop& desktop, const std::string& name, const operating::Operating& operating,
                 std::optional<bool> here);
void save_equipment_preset(Desktop& desktop, const std::string& name, const operating::Operating& operating,
                           const equipment::Hardware& hardware, const std::optional<base::Uuid>& id,
                           std::optional<bool> here);
void update_preset(Desktop& desktop, const base::Uuid& id, const std::string& name,
                   const operating::Operating& operating, std::optional<bool> here);
void activate_preset(Desktop& desktop, const base::Uuid& id);
void delete_preset(Desktop& desktop, const base::Uuid& id);
void set_operating(Desktop& desktop, const operating::Operating& operating);

}  // namespace kelvorn::desktop

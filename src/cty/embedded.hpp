#pragma once
// The data embedded at build time. The definitions are generated from Debian's
// cty.csv and data/dxcc_entities.json by scripts/embed_cty.cmake.
#include <cstddef>
#include <string_view>

namespace kelvorn::cty::embedded {

extern const char country_bytes[];
extern const std::size_t country_size;
extern const char country_version[];
extern const char entity_bytes[];
extern const std::size_t entity_size;

inline std::string_view country_data() noexcept { return {country_bytes, country_size}; }
inline std::string_view entity_data() noexcept { return {entity_bytes, entity_size}; }

}  // namespace kelvorn::cty::embedded

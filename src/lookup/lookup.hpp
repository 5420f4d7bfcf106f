#pragma once
// The call-sign directories: the two directories' labels and the address of a
// station's page on their web sites; the profile records (profile.hpp) and the
// clients with their parallel search (directory.hpp).
#include <optional>
#include <string>
#include <string_view>

namespace kelvorn::lookup {

// The fixed label of each directory: the domain name of its web site in lower
// case. Profiles carry it in `provider`; a merged profile joins labels with " + ".
inline constexpr std::string_view QRZ_LABEL = "qrz.com";
inline constexpr std::string_view HAMQTH_LABEL = "hamqth.com";

// The web site hosts, settings of the build (scheme and host, no final slash).
std::string_view qrz_web_site() noexcept;
std::string_view hamqth_web_site() noexcept;

// The address of `call`'s page at the directory named by `label`, or none. The
// call is trimmed and upper-cased and must then be 1 to 20 bytes of A-Z, 0-9
// and "/"; labels are compared exactly, so a merged label gives none. A
// directory whose site this build leaves empty gives none.
std::optional<std::string> profile_page(std::string_view label, std::string_view call);

}  // namespace kelvorn::lookup

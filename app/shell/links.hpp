#pragma once
// Everything the page opens outside itself goes through the desktop's opener.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvorn::desktop {

// Starts "xdg-open" (looked up in PATH) with `target` as its only argument and
// does not wait; the environment and working folder stay as they are. Fails
// with the system's description when it cannot start.
void open_external(const std::string& target);

// The opener the commands use; the tests and the window give `open_external`.
using Opener = std::function<void(const std::string& target)>;

// The addresses the links are built on: the build's settings, each empty when
// the build names none. Tests replace them (nullopt: the build's again).
struct LinkSettings {
    std::string site;          // the product's web site, without a path
    std::string donate;        // the donation page
    std::string support_mail;  // the support mail address
};
LinkSettings link_settings();
void set_link_settings(std::optional<LinkSettings> settings);

// The fixed link targets, read in the current language. Each fails with a
// plain message when its address is empty.
std::string site_link();
std::string download_link();
std::string support_link();
std::string map_copyright_link();
std::string mail_link();

// Percent-encodes every byte outside A-Z, a-z, 0-9 and "-._~".
std::string percent_encode(std::string_view text);

// The mailto address that carries a device invitation, or the invitation
// refusal when the trimmed text is not a relayed route address.
std::string invite_mail_link(std::string_view invitation, std::string_view logbook_name);

}  // namespace kelvorn::desktop

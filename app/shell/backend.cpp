/*
 * Builds the text for a command that cannot run yet, and a backend without logbooks that fails
 * with it. The operations it overrides throw, except available and prepare_shutdown, so a caller
 * tests available first, as dispatch does for the rows that need logbooks.
 */
#include "shell/backend.hpp"

#include <fmt/core.h>

#include "base/error.hpp"

namespace kelvorn::desktop {

std::string not_available(std::string_view command, std::string_view capability) {
    return fmt::format("{} is not available yet ({})", command, capability);
}

namespace {
class Unavailable final : public Backend {
public:
    bool available() const override { return false; }
    std::string active_id() override { fail("logbooks"); }
    Request read_request(json::Value object) override {
        // A refused request may hold a password too, so it is wiped before the throw.
        json::wipe(object);
        fail("request");
    }
    std::shared_ptr<Facade> active() override { fail("logbooks"); }
    json::Value list() override { fail("logbooks"); }
    std::string add() override { fail("add_logbook"); }
    void switch_to(const std::string&) override { fail("switch_logbook"); }
    json::Value removal(const std::string&) override { fail("logbook_removal"); }
    void remove(const std::string&, const std::string&) override { fail("delete_logbook"); }
    json::Value equipment_sources() override { fail("equipment_sources"); }
    // Must not throw: with no logbooks there is nothing to back up or stop.
    void prepare_shutdown() override {}

private:
    [[noreturn]] static void fail(std::string_view what) {
        // add, for example, throws "add_logbook is not available yet (logbooks)".
        throw Error(not_available(what, "logbooks"));
    }
};
}  // namespace

std::shared_ptr<Backend> unavailable_backend() { return std::make_shared<Unavailable>(); }


}  // namespace kelvorn::desktop

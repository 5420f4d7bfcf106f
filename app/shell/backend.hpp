#pragma once
// What the shell's commands need of the open logbooks and of one logbook's
// facade. The window and the commands are written against these interfaces;
// the logbooks of the data folder and their facades provide them (see
// `open_logbooks`). A shell without them (the start-up tests) runs on
// `unavailable_backend`, whose commands answer that they are not available.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/network/relay_settings.hpp"
#include "desktop/request.hpp"
#include "field/request.hpp"
#include "json/value.hpp"
#include "webview/webview.hpp"

namespace kelvorn::desktop {

// One logbook's facade.
class Facade {
public:
    virtual ~Facade() = default;
    // Runs the request on this logbook; the error's outermost message is what
    // the page sees, its mark (ENTRY_REJECTED) tells a settled rejection.
    virtual json::Value execute(Request request) = 0;
    // The restricted command set of other front ends.
    virtual json::Value execute_mobile(Request request) = 0;
    // One field-mode request of a field client.
    virtual json::Value field_request(field::Request request) = 0;
};

// The page is told about changes and progress through these.
struct Notifications {
    std::function<void()> changed;
    std::function<void(const json::Value&)> progress;
};

// The open logbooks of the data folder with the active one.
class Backend : public webview::Workspace {
public:
    // False only for the stand-in used until the logbooks exist.
    virtual bool available() const { return true; }
    // The strict request reader over a request's JSON object; fails with the
    // reader's message. The object is consumed, and what is left of it wiped:
    // it may hold a password.
    virtual Request read_request(json::Value object) = 0;
    virtual std::shared_ptr<Facade> active() = 0;
    // The entries {id, name, active, unreadable}, in list order.
    virtual json::Value list() = 0;
    virtual std::string add() = 0;
    virtual void switch_to(const std::string& id) = 0;
    virtual json::Value removal(const std::string& id) = 0;
    virtual void remove(const std::string& id, const std::string& name) = 0;
    virtual json::Value equipment_sources() = 0;
    // The last backup and the end of the logbooks' background work; only the
    // first call acts.
    virtual void prepare_shutdown() = 0;
    // The long writes of the active logbook running now (store::LongWrite's
    // values), which a close asks about first. Quick: no database is read.
    virtual json::Value running_writes() { return json::Value::array(); }
};

// The text of a command whose part of the system is not built yet.
std::string not_available(std::string_view command, std::string_view capability);

// A backend without logbooks: `available` is false, so every command that needs
// the logbooks answers "{command} is not available yet (logbooks)", and the
// operations themselves fail the same way if called.
std::shared_ptr<Backend> unavailable_backend();

// Opens the logbooks of `data_folder` with the change and then the progress
// notification installed, and starts their background work. `relay` (a test
// run's settings) goes to every logbook's facade, those added later included.
std::shared_ptr<Backend> open_logbooks(const std::filesystem::path& data_folder,
                                       Notifications notifications,
                                       std::optional<RelaySettings> relay = std::nullopt);

}  // namespace kelvorn::desktop

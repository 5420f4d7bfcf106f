/*
 * Connects the collection of logbooks to the interfaces the shell's commands call. open_logbooks
 * opens the collection, installs the notification handlers, starts it and hands it to a backend
 * that owns it from then on. Calls about the collection are forwarded to it, while requests to one
 * logbook go through a facade taken from active().
 */
#include <memory>
#include <utility>

#include "desktop/desktop.hpp"
#include "json/writer.hpp"
#include "logbooks/logbooks.hpp"
#include "shell/backend.hpp"

namespace kelvorn::desktop {

namespace {

// One logbook's facade as the shell's commands see it.
class LogbookFacade final : public Facade {
public:
    // Shares ownership, so a command holding this facade keeps its Desktop alive and keeps talking
    // to the same one even if the active logbook changes meanwhile.
    explicit LogbookFacade(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}
    json::Value execute(Request request) override { return desktop_->execute(std::move(request)); }
    json::Value execute_mobile(Request request) override {
        return desktop_->execute_mobile(std::move(request));
    }
    json::Value field_request(field::Request request) override {
        return desktop_->field_request(std::move(request));
    }

private:
    std::shared_ptr<Desktop> desktop_;
};

// The data folder's logbooks behind the shell's commands.
class LogbooksBackend final : public Backend {
public:
    explicit LogbooksBackend(std::unique_ptr<logbooks::Logbooks> books) : books_(std::move(books)) {}

    std::string active_id() override { return books_->active_id(); }
    Request read_request(json::Value object) override { return Request::from_value(std::move(object)); }
    // Wraps whatever is active at this moment in a new facade. Requests that must reach the same
    // logbook should go through one facade, not through repeated calls.
    std::shared_ptr<Facade> active() override { return std::make_shared<LogbookFacade>(books_->active()); }
    json::Value list() override {
        json::ValueWriter w;
        w.begin_array();
        for (const auto& entry : books_->list()) entry.write(w);
        w.end_array();
        return w.take();
    }
    std::string add() override { return books_->add(); }
    void switch_to(const std::string& id) override { books_->switch_to(id); }
    json::Value removal(const std::string& id) override {
        json::ValueWriter w;
        books_->removal(id).write(w);
        return w.take();
    }
    void remove(const std::string& id, const std::string& name) override { books_->delete_logbook(id, name); }
    json::Value equipment_sources() override { return books_->equipment_sources(); }
    void prepare_shutdown() override { books_->prepare_shutdown(); }
    json::Value running_writes() override {
        json::Value out = json::Value::array();
        // Covers the active logbook only; with no write running the result is an empty array, not
        // null.
        for (const store::LongWrite& w : books_->active()->running_writes()) out.push(w.to_value());
        return out;
    }

private:
    // Never destroyed while the program runs: the process ends without tearing
    // the logbooks' threads down (see main).
    std::unique_ptr<logbooks::Logbooks> books_;
};

}  // namespace

std::shared_ptr<Backend> open_logbooks(const std::filesystem::path& data_folder, Notifications notes,
                                       std::optional<RelaySettings> relay) {
    auto books = logbooks::Logbooks::open(data_folder, std::move(relay));
    // Both handlers are set before start(), so that work begun there already has somewhere to
    // report.
    books->set_change_handler(std::move(notes.changed));
    books->set_progress_handler(std::move(notes.progress));
    books->start();
    return std::make_shared<LogbooksBackend>(std::move(books));
}

}  // namespace kelvorn::desktop

#pragma once
// A fake of the logbooks behind the shell's commands: it counts what reaches
// it, so a test can tell that a refused command took no lease and ran nothing.
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <any>
#include <cstdint>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"

namespace kelvorn::desktop::test {

// The fields of a request the fakes look at, as an object with its command:
// texts, secrets, flags, numbers, ids and raw records (other fields are left out).
inline json::Value fields_of(const Request& r) {
    json::Value o = json::Value::object();
    o.set("command", json::Value(r.name()));
    const auto fields = r.command().fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::any& slot = r.values()[i];
        std::string key(fields[i].name);
        if (auto* s = std::any_cast<std::string>(&slot)) o.set(key, json::Value(*s));
        else if (auto* secret = std::any_cast<Secret>(&slot)) o.set(key, json::Value(secret->view()));
        else if (auto* b = std::any_cast<bool>(&slot)) o.set(key, json::Value(*b));
        else if (auto* u = std::any_cast<std::uint64_t>(&slot)) o.set(key, json::Value(*u));
        else if (auto* id = std::any_cast<base::Uuid>(&slot)) o.set(key, json::Value(id->to_string()));
        else if (auto* ids = std::any_cast<std::vector<base::Uuid>>(&slot)) {
            json::Value list = json::Value::array();
            for (const base::Uuid& u : *ids) list.push(json::Value(u.to_string()));
            o.set(key, std::move(list));
        }
        else if (auto* v = std::any_cast<json::Value>(&slot)) o.set(key, *v);
    }
    return o;
}

struct FakeFacade : Facade {
    std::mutex mutex;
    // Answers by request command; a command without an entry fails.
    std::map<std::string, std::function<json::Value(const json::Value&)>> answers;
    std::vector<json::Value> executed;
    // The requests themselves, for the fields fields_of leaves out.
    std::vector<Request> requests;

    json::Value execute(Request request) override {
        json::Value object = fields_of(request);
        std::function<json::Value(const json::Value&)> f;
        {
            std::lock_guard lock(mutex);
            executed.push_back(object);
            requests.push_back(request);
            auto it = answers.find(std::string(request.name()));
            if (it == answers.end()) throw Error("no such request here: " + std::string(request.name()));
            f = it->second;
        }
        return f(object);
    }
    json::Value execute_mobile(Request request) override { return execute(std::move(request)); }
    // Field requests are recorded by their command and answered {"field": name}.
    std::vector<std::string> field_requests;
    json::Value field_request(field::Request request) override {
        std::lock_guard lock(mutex);
        field_requests.emplace_back(request.name());
        json::Value o = json::Value::object();
        o.set("field", json::Value(request.name()));
        return o;
    }
    std::size_t count(const std::string& command) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& e : executed)
            if (e.find("command")->as_string() == command) ++n;
        return n;
    }
};

struct FakeBackend : Backend {
    std::mutex mutex;
    std::string current = "main";
    std::atomic<int> active_reads{0};
    std::atomic<int> operations{0};
    std::shared_ptr<FakeFacade> facade = std::make_shared<FakeFacade>();

    std::string active_id() override {
        ++active_reads;
        std::lock_guard lock(mutex);
        return current;
    }
    // The facade's own strict reader.
    Request read_request(json::Value object) override { return Request::from_value(std::move(object)); }
    std::shared_ptr<Facade> active() override {
        ++operations;
        return facade;
    }
    json::Value list() override {
        ++operations;
        return json::parse(R"([{"id":"main","name":null,"active":true,"unreadable":false}])");
    }
    std::string add() override {
        ++operations;
        return "second";
    }
    void switch_to(const std::string& id) override {
        ++operations;
        std::lock_guard lock(mutex);
        current = id;
    }
    json::Value removal(const std::string&) override {
        ++operations;
        return json::Value::object();
    }
    void remove(const std::string&, const std::string&) override { ++operations; }
    json::Value equipment_sources() override {
        ++operations;
        return json::Value::array();
    }
    void prepare_shutdown() override {}
};

// One command through the frame, waiting for its answer.
inline Reply call(Shell& shell, std::string_view name, std::string args = "{}") {
    auto done = std::make_shared<std::promise<Reply>>();
    auto answer = done->get_future();
    shell.dispatch(name, std::move(args), [done](Reply a) { done->set_value(std::move(a)); });
    return answer.get();
}

// The same, answered later: for commands that wait on a dialog.
inline std::future<Reply> start(Shell& shell, std::string_view name, std::string args = "{}") {
    auto done = std::make_shared<std::promise<Reply>>();
    auto answer = done->get_future();
    shell.dispatch(name, std::move(args), [done](Reply a) { done->set_value(std::move(a)); });
    return answer;
}

struct English {
    explicit English(bool english = true) { i18n::set_english(english); }
    ~English() { i18n::set_english(false); }
};

}  // namespace kelvorn::desktop::test

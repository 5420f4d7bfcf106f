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

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"

namespace kelvorn::desktop::test {

struct FakeRequest : Request {
    std::string name;
    json::Value object;
    const std::string& command() const override { return name; }
};

struct FakeFacade : Facade {
    std::mutex mutex;
    // Answers by request command; a command without an entry fails.
    std::map<std::string, std::function<json::Value(const json::Value&)>> answers;
    std::vector<json::Value> executed;

    json::Value execute(const Request& request) override {
        const auto& r = static_cast<const FakeRequest&>(request);
        std::function<json::Value(const json::Value&)> f;
        {
            std::lock_guard lock(mutex);
            executed.push_back(r.object);
            auto it = answers.find(r.name);
            if (it == answers.end()) throw Error("no such request here: " + r.name);
            f = it->second;
        }
        return f(r.object);
    }
    json::Value execute_mobile(const Request& request) override { return execute(request); }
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
    std::unique_ptr<Request> read_request(const json::Value& object) override {
        const json::Value* c = object.is_object() ? object.find("command") : nullptr;
        if (!c || !c->is_string()) throw Error("missing field `command`");
        if (c->as_string() == "unknown") throw Error("unknown variant `unknown`");
        auto r = std::make_unique<FakeRequest>();
        r->name = c->as_string();
        r->object = object;
        return r;
    }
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
inline Answer call(Shell& shell, std::string_view name, std::string args = "{}") {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    shell.dispatch(name, std::move(args), [done](Answer a) { done->set_value(std::move(a)); });
    return answer.get();
}

// The same, answered later: for commands that wait on a dialog.
inline std::future<Answer> start(Shell& shell, std::string_view name, std::string args = "{}") {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    shell.dispatch(name, std::move(args), [done](Answer a) { done->set_value(std::move(a)); });
    return answer;
}

struct English {
    explicit English(bool english = true) { i18n::set_english(english); }
    ~English() { i18n::set_english(false); }
};

}  // namespace kelvorn::desktop::test

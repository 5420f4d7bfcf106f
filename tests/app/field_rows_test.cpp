// The field_request, spot and heard rows: their own strict readers run before
// any gate, and their bodies reach the facade, the poster and the getter.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "json/json.hpp"
#include "shell/commands.hpp"
#include "shell/dialogs.hpp"
#include "support.hpp"
#include "webview/webview.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::desktop::test {
namespace {

// Runs the field_request, spot and heard commands through a shell and compares each reply with the
// exact text expected. Rows gives every test its own shell over a fake backend, whose counters and
// recorded requests show how far a command got. Two tests check which argument is refused first
// and with what message; the last sends a real request to a local HTTPS server. The shell is
// declared last because it is built from the members above it.
struct Rows {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    Shell shell{backend, gate, dialogs, [](const std::string&) {}, pool};
};

// A refusal travels as a JSON string, so the expected message has to be quoted and escaped the
// same way before the two can be compared.
std::string text(std::string_view s) { return json::to_text(json::Value(s)); }

TEST(FieldRows, TheFieldReaderRunsBeforeTheLease) {
    Rows f;
    // Each pair is the arguments and the reason expected after the common prefix. In the array
    // form the first element names the command and only the rest are counted: ["state", 1] has one
    // element too many, while ["log", id] has one of the two it needs.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"logbook": "main"})", "command field_request missing required key request"},
        {R"({"logbook": "main", "request": []})", "missing field `command`"},
        {R"({"logbook": "main", "request": "state"})",
         R"(invalid type: string "state", expected internally tagged enum Request)"},
        {R"({"logbook": "main", "request": {"command": "Log"}})",
         "unknown variant `Log`, expected one of `state`, `start`, `resume`, `pause`, `finish`, `save_draft`, "
         "`log`, `context`, `contacts`, `map`, `contact`, `trash`, `correct`"},
        {R"({"logbook": "main", "request": ["state", 1]})", "invalid length 1, expected 0 elements in sequence"},
        {R"({"logbook": "main", "request": {"command": "resume", "activation": 5}})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"logbook": "main", "request": ["log", "67e55044-10b1-426f-9247-bb680e5fe0c8"]})",
         "invalid length 1, expected struct variant Request::Log with 2 elements"},
    };
    for (const auto& [args, reason] : refusals)
        EXPECT_EQ(call(f.shell, "field_request", args).json,
                  text("invalid args `request` for command `field_request`: " + reason))
            << args;
    // Still zero after all the refusals, so no malformed request got as far as the backend.
    EXPECT_EQ(f.backend->active_reads, 0);
    EXPECT_EQ(f.backend->operations, 0);

    const Reply state = call(f.shell, "field_request", R"({"logbook": "main", "request": ["state"]})");
    EXPECT_TRUE(state.ok) << state.json;
    EXPECT_EQ(state.json, R"({"field":"state"})");
    // This request is well formed, so the reader lets it through and the refusal comes from the
    // later check that the named logbook is the current one.
    const Reply other = call(f.shell, "field_request", R"({"logbook": "other", "request": ["state"]})");
    EXPECT_EQ(other.json, text("dziennik zmienił się; otwórz widok ponownie"));
    // One entry, from the accepted call: the request for the other logbook never reached the
    // facade.
    EXPECT_EQ(f.backend->facade->field_requests, std::vector<std::string>{"state"});
}

TEST(FieldRows, TheSpotFormIsReadBeforeTheSendFlag) {
    Rows f;
    EXPECT_EQ(call(f.shell, "spot", R"({"spot": {"activator": "A"}, "send": "x"})").json,
              text("invalid args `spot` for command `spot`: missing field `spotter`"));
    // An explicit null comment is refused, yet the next call leaves the comment out and gets as
    // far as the send flag: it may be absent but not null.
    EXPECT_EQ(call(f.shell, "spot", R"({"spot": {"activator": "A", "spotter": "B", "frequency_hz": 1, "mode": "M",
        "reference": "R", "comment": null}, "send": true})")
                  .json,
              text("invalid args `spot` for command `spot`: invalid type: null, expected a string"));
    EXPECT_EQ(call(f.shell, "spot", R"({"spot": {"activator": "A", "spotter": "B", "frequency_hz": 1, "mode": "M",
        "reference": "R"}, "send": "x"})")
                  .json,
              text("invalid args `send` for command `spot`: invalid type: string, expected a boolean"));
    EXPECT_EQ(call(f.shell, "heard", R"({"sources": ["pota", "POTA"]})").json,
              text("invalid args `sources` for command `heard`: unknown variant `POTA`, expected `pota` or `wwff`"));
}

// The real poster and getter, pointed at a loopback server by the seam.
class SpotRows : public kelvorn::test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& s) override {
        s.Post("/spot", [](const httplib::Request&, httplib::Response& res) {
            res.status = 201;
            res.set_content("{}", "application/json");
        });
    }
    Rows f;
};

TEST_F(SpotRows, SendWithProblemsPostsNothing) {
    // The unusable reference is an answer rather than an error: the reply is ok, lists one problem
    // and has a null outcome, and the server sees no request although send is true.
    const Reply refused = call(f.shell, "spot", R"({"spot": {"activator": "SP1ABC", "spotter": "SP2XYZ",
        "frequency_hz": 14074000, "mode": "FT8", "reference": "nowhere"}, "send": true})");
    ASSERT_TRUE(refused.ok) << refused.json;
    const json::Value answer = json::parse(refused.json);
    EXPECT_TRUE(answer.find("outcome")->is_null());
    EXPECT_EQ(answer.find("problems")->as_array().size(), 1u);
    EXPECT_EQ(answer.find("server")->as_string(), "pota.test");
    EXPECT_EQ(server_->requests(), 0u);

    const Reply sent = call(f.shell, "spot", R"({"spot": {"activator": "SP1ABC", "spotter": "SP2XYZ",
        "frequency_hz": 14074000, "mode": "FT8", "reference": "SP-0123"}, "send": true})");
    EXPECT_EQ(json::to_text(*json::parse(sent.json).find("outcome")), R"({"status":"accepted"})");
    ASSERT_EQ(server_->seen().size(), 1u);
    // The frequency goes out as text in kilohertz, 14074000 Hz becoming "14074", and the comment
    // left out of the form is sent as an empty string.
    EXPECT_EQ(server_->seen()[0].body,
              R"({"activator":"SP1ABC","spotter":"SP2XYZ","frequency":"14074","reference":"SP-0123","mode":"FT8",)"
              R"("source":"kelvorn","comments":""})");

    // With no sources asked for, both lists are empty but the answer still carries its time.
    const Reply none = call(f.shell, "heard", R"({"sources": []})");
    const json::Value heard = json::parse(none.json);
    EXPECT_TRUE(heard.find("spots")->as_array().empty());
    EXPECT_TRUE(heard.find("failed")->as_array().empty());
    EXPECT_GT(heard.find("at")->as_i64(), 1'700'000'000);
}

}  // namespace
}  // namespace kelvorn::desktop::test

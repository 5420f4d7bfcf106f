/*
 * Runs commands through Desktop::execute with fake handlers and checks what the caller sees: the
 * answer, the error and the change signal. A handler, called an arm here, does the work; many
 * commands then answer with a snapshot built afterwards, so a failure can come from either stage.
 * The log_entry tests follow a failed entry into the meta table, where its first reason is kept
 * for later attempts. The last tests leave execute aside and cover the facade's own reads, such as
 * the collection id and the neighbouring logbooks. Language is shared state, so tests that switch
 * to English switch back before they end.
 */
#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/collection.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

// Written in lower case, the form used in the meta keys, so it can be appended to a key prefix as
// it stands.
constexpr std::string_view ENTRY_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// An unknown command name throws here, so a mistyped name cannot silently test some other slot.
std::size_t index_of(std::string_view name) { return command_index(name).value(); }

// The failure of the command's minimal request, or none when it answered.
std::optional<Error> failure_of(Desktop& d, std::size_t index) {
    // Only Error is turned into a result. Any other exception escapes and fails the test, since
    // execute is expected to convert those itself.
    try {
        (void)d.execute(any_request(index));
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// Every slot filled with an arm that succeeds or fails as `fail` says, and a
// snapshot builder that answers {}.
void fill_all(Handlers& h, const std::shared_ptr<std::atomic<bool>>& fail) {
    // Slot 0 gets an arm like the others, but the snapshot command does not run it: in the test
    // below, index 0 still answers while the arms fail.
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i)
        h.commands[i] = [fail](Desktop&, Request&) -> json::Value {
            // The flag is shared and read at call time, so a test can switch between success and
            // failure without making a new facade.
            if (fail->load()) throw Error("the arm failed");
            return json::Value("done");
        };
    // The view always succeeds here, so a failure in a test that uses fill_all comes from the arm.
    h.snapshot = [](Desktop&) { return json::Value::object(); };
}

class Execute : public DesktopTest {
protected:
    void count_changes(Desktop& d) {
        // The handler holds its own reference to the counter, so a late signal cannot touch a
        // counter that is already gone.
        d.set_change_handler([n = changes_] { n->fetch_add(1); });
    }
    // The change signals `run` caused.
    template <class F>
    int signals(F&& run) {
        // Takes the difference of two readings, so signals from earlier steps do not matter. This
        // relies on execute having sent its signal by the time it returns.
        const int before = changes_->load();
        run();
        return changes_->load() - before;
    }

    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Execute, ChangeSignalFollowsTheClassForEveryCommand) {
    auto fail = std::make_shared<std::atomic<bool>>(false);
    fill_all(*handlers_, fail);
    auto d = facade();
    count_changes(*d);
    // Both rounds expect the same counts: a command that fails signals just like one that
    // succeeds, because it may have changed something before failing.
    for (bool failing : {false, true}) {
        fail->store(failing);
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            const CommandSpec& c = commands()[i];
            // Commands of the unless_dry_run class are settled in the branch below and leave the
            // loop there, so this value serves only the other classes.
            const int expected = c.notify == Notify::never ? 0 : 1;
            if (c.notify == Notify::unless_dry_run) {
                for (bool dry : {false, true}) {
                    const int n = signals([&] {
                        // Whether the command answers is beside the point here. The error is
                        // dropped so that only the signal is measured.
                        try {
                            (void)d->execute(minimal_request(i, dry));
                        } catch (const Error&) {
                        }
                    });
                    EXPECT_EQ(n, dry ? 0 : 1) << c.name << " dry_run " << dry << " failing " << failing;
                }
                // Absent reads as false: the signal follows.
                EXPECT_EQ(signals([&] {
                              try {
                                  (void)d->execute(minimal_request(i));
                              } catch (const Error&) {
                              }
                          }),
                          1)
                    << c.name;
                continue;
            }
            bool answered = false;
            const int n = signals([&] {
                try {
                    (void)d->execute(minimal_request(i));
                    answered = true;
                } catch (const Error& e) {
                    EXPECT_EQ(e.message(), "the arm failed") << c.name;
                }
            });
            // The snapshot command has no arm of its own, only the view.
            EXPECT_EQ(answered, !failing || i == 0) << c.name;
            EXPECT_EQ(n, expected) << c.name << " failing " << failing;
        }
    }
    // A null dry_run never reaches the facade.
    EXPECT_EQ(refusal(R"({"command": "assign_activity", "selection": {"ids": []}, "dry_run": null})"),
              "invalid type: null, expected a boolean");

    // The call after the shutdown has no catch around it, so the arms have to succeed again.
    fail->store(false);
    // Once shutdown is prepared, a command can still run and answer, but it no longer signals.
    d->prepare_shutdown();
    EXPECT_EQ(signals([&] { (void)d->execute(minimal_request(index_of("save"))); }), 0);
}

TEST_F(Execute, SlotsNotBuiltSayWhatIsMissing) {
    auto d = facade();  // no slot filled
    count_changes(*d);
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
        const CommandSpec& c = commands()[i];
        const std::optional<Error> e = failure_of(*d, i);
        ASSERT_TRUE(e) << c.name << " answered without a handler";
        EXPECT_EQ(e->marker(), NOT_BUILT_MARKER) << c.name;
        // The text is put together from the command table, so the message names both the
        // capability that is absent and the command that asked for it.
        EXPECT_EQ(e->full_message(),
                  "not built yet: " + std::string(c.capability) + " (command `" + std::string(c.name) + "`)");
    }
    // A command without a handler can still signal. The loop has to leave 139 - 37 = 102 signals,
    // so adding a command or changing its notify class can move this sum.
    EXPECT_EQ(changes_->load(), 139 - 37);

    // A command's own work built, the snapshot view not yet.
    handlers_->set("set_qrz", [](Desktop&, Request&) { return json::Value(); });
    // rows answers with the value of its own arm, while set_qrz answers with the snapshot. Only
    // the second can fail for want of the view, even though its arm succeeded.
    handlers_->set("rows", [](Desktop&, Request&) { return json::Value("rows"); });
    auto partial = facade();
    try {
        (void)partial->execute(request(R"({"command": "set_qrz", "call": "SP1ABC", "key": "k"})"));
        ADD_FAILURE() << "answered without the snapshot view";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "not built yet: the snapshot view (command `set_qrz`)");
    }
    EXPECT_EQ(partial->execute(request(R"({"command": "rows", "page": "active", "sort": "time", "limit": 1})")),
              json::Value("rows"));

    // Of what the program has built, a slot still empty answers nothing made up.
    auto built = Desktop::with_secure_store(folder(), secure_);
    // These are the program's own handlers, not the fixture's fakes.
    const auto& slots = *built_handlers();
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
        const CommandSpec& c = commands()[i];
        const bool empty = i == 0 ? !slots.snapshot : !slots.of(i);
        // Filled slots are skipped, as calling them would run the real work. The test therefore
        // keeps holding as more slots are filled.
        if (!empty) continue;
        const std::optional<Error> e = failure_of(*built, i);
        ASSERT_TRUE(e) << c.name << " answered";
        EXPECT_EQ(e->marker(), NOT_BUILT_MARKER) << c.name;
    }
}

TEST_F(Execute, AnyOtherExceptionIsAnInternalErrorAndAFailingHandlerChangesNothing) {
    handlers_->set("save", [](Desktop&, Request&) -> json::Value { throw std::runtime_error("vector::at"); });
    handlers_->set("review", [](Desktop&, Request& r) -> json::Value { return r.get<std::string>("service"); });
    // Asking for a string where the request holds a UUID is a mistake in the handler, not in the
    // request. It has to surface as an internal error.
    handlers_->set("history", [](Desktop&, Request& r) -> json::Value {
        (void)r.get<std::string>("id");  // the field holds a UUID
        return {};
    });
    auto d = facade();
    // This handler throws on each signal, yet save below still reports its own error and review
    // still gives its answer. A broken listener must not change the outcome of a command.
    d->set_change_handler([] { throw Error("the window is gone"); });
    for (const bool english : {false, true}) {
        i18n::set_english(english);
        try {
            (void)d->execute(minimal_request(index_of("save")));
            ADD_FAILURE() << "the handler's exception was swallowed";
        } catch (const Error& e) {
            // The marker is the same in both languages, so code can test it while the message text
            // changes.
            EXPECT_EQ(e.marker(), INTERNAL_MARKER);
            EXPECT_EQ(e.message(), english ? "internal error: vector::at" : "błąd wewnętrzny: vector::at");
        }
    }
    // The language is kept outside the facade and would otherwise carry over into later tests.
    i18n::set_english(false);
    EXPECT_EQ(d->execute(request(R"({"command": "review", "service": "lotw"})")), json::Value("lotw"));
    try {
        (void)d->execute(minimal_request(index_of("history")));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.marker(), INTERNAL_MARKER);
    }
}

// A fault that reaches the command's end as it was thrown is the program's own
// fault: the page shows it in its internal-error line, in its language. A
// refusal, or a fault a refusal wrapped, keeps its text.
TEST_F(Execute, AnUnwrappedFaultIsShownAsAnInternalErrorAndARefusalAsItStands) {
    struct Case {
        const char* name;
        // A function and not a finished Error, because i18n::text picks the language when it is
        // called. The error has to be made after set_english, inside the handler.
        std::function<Error()> thrown;
        const char* polish;
        const char* english;
    };
    // The same fault gives two results. Thrown bare, "malformed relay message" appears after the
    // internal-error prefix; as the cause of a refusal it stays hidden and only "cannot" is shown.
    // An error that is already the internal-error line does not get the prefix a second time.
    const Case cases[] = {
        {"a fault", [] { return kelvorn::fault("malformed relay message"); },
         "błąd wewnętrzny: malformed relay message", "internal error: malformed relay message"},
        {"a fault under a refusal",
         [] { return Error(i18n::text("nie można", "cannot"), kelvorn::fault("malformed relay message")); },
         "nie można", "cannot"},
        {"a refusal", [] { return Error(i18n::text("nieznany dziennik", "unknown logbook")); }, "nieznany dziennik",
         "unknown logbook"},
        {"the internal-error line itself", [] { return internal_error(nullptr); }, "błąd wewnętrzny",
         "internal error"},
    };
    for (const Case& c : cases) {
        // Captures the case by reference, which holds because the table outlives each facade made
        // in the loop.
        handlers_->set("save", [&c](Desktop&, Request&) -> json::Value { throw c.thrown(); });
        auto d = facade();
        for (const bool english : {false, true}) {
            i18n::set_english(english);
            try {
                (void)d->execute(minimal_request(index_of("save")));
                ADD_FAILURE() << c.name << ": nothing thrown";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), english ? c.english : c.polish) << c.name;
            }
        }
        i18n::set_english(false);
    }
}

TEST_F(Execute, SnapshotIsBuiltAfterTheWorkAndItsFailureKeepsTheWork) {
    init();
    auto order = std::make_shared<std::vector<std::string>>();
    auto builder_fails = std::make_shared<std::atomic<bool>>(false);
    handlers_->set("rename_logbook", [order](Desktop& d, Request& r) {
        // The store lives only inside the arm, so the new name is written and the store closed
        // before the snapshot reads it.
        store::Store s = d.open();
        s.set_logbook_name(r.get<std::string>("name"));
        order->push_back("arm");
        // This value never reaches the caller: rename_logbook answers with the snapshot, as the
        // check on "logbook" shows.
        return json::Value("dropped");
    });
    handlers_->set_snapshot([order, builder_fails](Desktop& d) {
        order->push_back("snapshot");
        if (builder_fails->load()) throw Error("snapshot failed");
        json::Value v = json::Value::object();
        // Reads the name back through the facade, so the answer can contain "Zawody" only if the
        // arm's write came first.
        v.set("logbook", d.logbook_name().value_or(""));
        return v;
    });
    auto d = facade();
    json::Value answer = d->execute(request(R"({"command": "rename_logbook", "name": "Zawody"})"));
    EXPECT_EQ(*answer.find("logbook"), json::Value("Zawody"));
    EXPECT_EQ(*order, (std::vector<std::string>{"arm", "snapshot"}));

    builder_fails->store(true);
    try {
        (void)d->execute(request(R"({"command": "rename_logbook", "name": "Wyprawa"})"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "snapshot failed");
    }
    // The caller got an error, but the rename stands. A failing view does not undo work that is
    // already done, so this error does not mean that nothing changed.
    EXPECT_EQ(d->logbook_name(), "Wyprawa");

    builder_fails->store(false);
    EXPECT_EQ(*d->execute(request(R"({"command": "snapshot"})")).find("logbook"), json::Value("Wyprawa"));
    // The extra "logbook" field is ignored and not refused, and the command gives the same value
    // as calling snapshot() directly.
    EXPECT_EQ(d->snapshot(), d->execute(request(R"({"command": "snapshot", "logbook": 1})")));
}

class Rejection : public Execute {
protected:
    void SetUp() override {
        Execute::SetUp();
        message_ = std::make_shared<std::string>("Station settings changed before saving.");
        // Throws a refusal with a second error as its cause. The cause is read through the shared
        // pointer on each call, so a test can change the reason between attempts.
        handlers_->set("log_entry", [m = message_](Desktop&, Request&) -> json::Value {
            throw Error("cannot log", Error(*m));
        });
    }
    std::string log_entry(std::string_view id = ENTRY_ID) {
        // The id goes in exactly as given, which lets a test send upper case.
        return R"({"command": "log_entry", "id": ")" + std::string(id) + R"(", "entry": {}})";
    }
    // The failure of the request, as execute answered it.
    Error attempt(std::string_view id = ENTRY_ID) {
        // Each attempt uses a new facade, so a rejection remembered from an earlier one can only
        // have come from the database.
        auto d = facade();
        count_changes(*d);
        try {
            (void)d->execute(request(log_entry(id)));
        } catch (const Error& e) {
            return e;
        }
        ADD_FAILURE() << "log_entry answered";
        return Error("");
    }
    // Opens the store afresh to see what is really on disk, and gives nothing when the key is
    // absent.
    std::optional<std::string> meta(std::string_view key) {
        store::Store s = store::Store::open_with_secure_store(folder(), secure_);
        return store::get_json<std::string>(s.connection(), store::Table::meta, key);
    }

    std::shared_ptr<std::string> message_;
};

TEST_F(Rejection, TheFirstFailureIsSettledAndKept) {
    init();
    const Error first = attempt();
    EXPECT_TRUE(first.has_marker(ENTRY_REJECTED));
    EXPECT_EQ(first.message(), "cannot log: Station settings changed before saving.");
    EXPECT_EQ(first.causes(), (std::vector<std::string>{"cannot log", "Station settings changed before saving."}));
    // The stored text is the whole joined message, "cannot log: Station settings changed before
    // saving.", not just the outer part.
    EXPECT_EQ(meta("desktop/rejected/" + std::string(ENTRY_ID)), first.message());
    EXPECT_EQ(changes_->load(), 1);

    *message_ = "another reason";
    const Error retry = attempt();
    EXPECT_TRUE(retry.has_marker(ENTRY_REJECTED));
    // The two accessors differ on a retry: message() repeats the reason stored first, while
    // causes() tells what went wrong this time.
    EXPECT_EQ(retry.message(), first.message());
    EXPECT_EQ(retry.causes(), (std::vector<std::string>{"cannot log", "another reason"}));

    // The keys are built from the id's value: lower case whatever was sent.
    const std::string upper = "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F";
    EXPECT_TRUE(attempt(upper).has_marker(ENTRY_REJECTED));
    // This id is a different entry with no record yet, so it stores the reason in force now and
    // not the one kept for ENTRY_ID.
    EXPECT_EQ(meta("desktop/rejected/a0b1c2d3-e4f5-4607-8819-2a3b4c5d6e7f"), "cannot log: another reason");
    EXPECT_FALSE(meta("desktop/rejected/" + upper));
}

TEST_F(Rejection, ALoggedEntryIsNeverMarked) {
    {
        store::Store s = init();
        // One id is known by its logged record and the other by an existing contact. Either sign
        // alone has to keep the entry from being marked rejected, since a contact that was saved
        // must not be reported as refused.
        store::set_meta(s.connection(), "desktop/logged/" + std::string(ENTRY_ID), std::string("digest"));
        // A view of the other id, as the log entry's contact would be.
        s.create_event(base::Uuid::parse("a0b1c2d3-e4f5-4607-8819-2a3b4c5d6e7f"),
                       model::Change::put(collection_support::contact()), {});
    }
    for (std::string_view id : {ENTRY_ID, std::string_view("a0b1c2d3-e4f5-4607-8819-2a3b4c5d6e7f")}) {
        const Error e = attempt(id);
        EXPECT_FALSE(e.has_marker(ENTRY_REJECTED)) << id;
        EXPECT_EQ(e.full_message(), "cannot log: Station settings changed before saving.");
        EXPECT_FALSE(meta("desktop/rejected/" + std::string(id))) << id;
    }
}

TEST_F(Rejection, NoDatabaseOrNoSlotLeavesItUnmarked) {
    // Without a database there is nowhere to keep the reason, so the failure goes out unmarked.
    // The signal is still sent.
    EXPECT_FALSE(attempt().has_marker(ENTRY_REJECTED));
    EXPECT_EQ(changes_->load(), 1);

    init();
    // An empty slot says nothing about the entry itself. Marking it would make this id count as
    // rejected after the handler is in place.
    handlers_->commands[index_of("log_entry")] = nullptr;
    const Error e = attempt();
    EXPECT_EQ(e.marker(), NOT_BUILT_MARKER);
    EXPECT_FALSE(meta("desktop/rejected/" + std::string(ENTRY_ID)));
}

TEST_F(Execute, TwoWayRefusesOnlyAListenersLogbook) {
    struct Case {
        std::optional<std::string> setting;
        bool refused;
    };
    // The setting's record rules admit "yes" only: other spellings never reach a
    // store, and an absent setting is an ordinary logbook.
    const Case cases[] = {{std::nullopt, false}, {"yes", true}};
    init();
    auto d = facade();
    for (const Case& c : cases) {
        // A written setting stays in the logbook for the following cases, so the case without one
        // has to come first.
        if (c.setting) {
            store::Store s = d->open();
            s.write_setting("listener", *c.setting);
        }
        if (c.refused) {
            i18n::set_english(true);
            try {
                d->two_way();
                ADD_FAILURE() << "passed";
            } catch (const Error& e) {
                EXPECT_TRUE(e.message().starts_with("Not in a listener's logbook: LoTW")) << e.message();
            }
            i18n::set_english(false);
        } else {
            EXPECT_NO_THROW(d->two_way()) << c.setting.value_or("(none)");
        }
    }
}

TEST_F(Execute, OpenAdoptsReceiptsOnlyInAJoinedLogbook) {
    const kelvorn::test::InEnglish in_english;
    auto adopted = std::make_shared<std::atomic<int>>(0);
    handlers_->adopt_qrz_receipts = [adopted](store::Store&) {
        adopted->fetch_add(1);
        throw Error("QRZ unreachable");
    };
    auto d = facade();
    try {
        (void)d->open();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "device not initialized; run init");
    }
    // Initialised but not joined: the database opens, yet it belongs to no collection.
    fs::create_directories(folder());
    (void)store::Store::init_with_secure_store(folder(), "Test device", false, secure_);
    {
        store::Store s = d->open();
        EXPECT_FALSE(joined(s));
    }
    // open succeeded and did not call the handler, which would have counted the call before
    // throwing.
    EXPECT_EQ(adopted->load(), 0);
    EXPECT_EQ(d->logbook_name(), std::nullopt);
    EXPECT_EQ(d->collection(), std::nullopt);
}

TEST_F(Execute, CollectionIsReadOnceAndAgreedOn) {
    auto d = facade();
    // The empty answer must not be remembered: the same facade has to find the collection once
    // init has run below.
    EXPECT_EQ(d->collection(), std::nullopt);
    EXPECT_EQ(d->logbook_name(), std::nullopt);
    base::Uuid expected;
    {
        store::Store s = init();
        expected = s.context().collection;
    }
    // Sized before the threads start, so the slots never move. Each thread writes only its own
    // slot, and no lock is needed.
    std::vector<std::optional<base::Uuid>> seen(8);
    {
        // The threads join when this block ends, so all the slots are written before they are
        // compared.
        std::vector<std::jthread> readers;
        for (auto& slot : seen) readers.emplace_back([&slot, d] { slot = d->collection(); });
    }
    for (const auto& s : seen) EXPECT_EQ(s, expected);
    EXPECT_EQ(d->logbook_name(), "Osobisty");
    {
        store::Store s = d->open();
        EXPECT_TRUE(joined(s));
    }
    // Kept: the database is no longer asked.
    fs::remove_all(folder());
    // With the folder deleted, only a value held in the facade can give this answer.
    EXPECT_EQ(d->collection(), expected);
}

TEST_F(Execute, OthersComeFromTheRegisteredNeighbours) {
    auto d = facade();
    EXPECT_TRUE(d->others().empty());
    // A minimal neighbour list: others() returns what the test put in, and find() is not needed
    // here.
    struct Shelf final : Neighbours {
        std::vector<std::shared_ptr<Desktop>> list;
        std::vector<std::shared_ptr<Desktop>> others() override { return list; }
        std::shared_ptr<Desktop> find(const base::Uuid&) override { return nullptr; }
    };
    auto shelf = std::make_shared<Shelf>();
    // The test creates no logbook in this folder; the facade only has to report its path.
    shelf->list.push_back(Desktop::with_seams(root_ / "other", secure_, Seams{handlers_, {}}));
    d->set_neighbours(shelf);
    ASSERT_EQ(d->others().size(), 1u);
    EXPECT_EQ(d->others().front()->folder(), root_ / "other");
    EXPECT_EQ(d->data_folder(), folder());
    // The data folder starts out as the logbook's folder and can be pointed elsewhere afterwards.
    d->set_data_folder(root_);
    EXPECT_EQ(d->data_folder(), root_);
}

}  // namespace
}  // namespace kelvorn::desktop::test

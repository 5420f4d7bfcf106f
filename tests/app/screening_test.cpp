// Every request field that names a file or folder is screened by the gate, or
// is on the list below with the reason it needs no screening: a new field of
// that kind fails here until it is decided.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/request.hpp"
#include "webview/webview.hpp"

namespace kelvorn::desktop::test {
namespace {

bool names_a_path(std::string_view field) {
    for (std::string_view word : {"path", "file", "folder", "directory", "program", "backup"})
        if (field.find(word) != std::string_view::npos) return true;
    return false;
}

TEST(Screening, EveryPathFieldOfTheFacadeIsScreenedOrReasoned) {
    // command, field: why the gate leaves it alone.
    const std::set<std::pair<std::string_view, std::string_view>> reasoned = {
        // A name from the published index, fetched from the download endpoint:
        // never opened on this computer.
        {"add_published_program", "file"},
        {"add_published_catalog", "file"},
        // A program's code (the rule pack's id), not a program file.
        {"remove_catalog", "program"},
        {"scan_notes", "program"},
        {"apply_notes", "program"},
    };
    std::set<std::pair<std::string_view, std::string_view>> screened;
    std::set<std::string_view> refused;
    for (const webview::ScreenedField& s : webview::screened_fields()) {
        if (s.field.empty())
            refused.insert(s.command);
        else
            screened.insert({s.command, s.field});
        // Every screened entry names a real command and field.
        auto index = command_index(s.command);
        ASSERT_TRUE(index) << s.command;
        if (s.field.empty()) continue;
        bool found = false;
        for (const FieldSpec& f : commands()[*index].fields) found = found || f.name == s.field;
        EXPECT_TRUE(found) << s.command << "." << s.field;
    }
    for (const CommandSpec& c : commands()) {
        for (const FieldSpec& f : c.fields) {
            if (!f.path && !names_a_path(f.name)) continue;
            const bool ok = refused.contains(c.name) || screened.contains({c.name, f.name}) ||
                            reasoned.contains({c.name, f.name});
            EXPECT_TRUE(ok) << c.name << "." << f.name << " names a path but the gate does not screen it";
            // A field the facade marks as a path is never merely reasoned away.
            if (f.path) {
                EXPECT_FALSE(reasoned.contains({c.name, f.name})) << c.name << "." << f.name;
            }
        }
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test

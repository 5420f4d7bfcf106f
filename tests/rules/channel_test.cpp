// Recorded confirmations and the five credit channels.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rules/channel.hpp"

namespace kelvorn::rules {
namespace {

// Only the ADIF fields are filled in. That is enough because the functions tested here read fields
// and sources, and nothing in this file validates the contact.
model::Qso channel_contact(std::map<std::string, std::string> fields) {
    model::Qso q;
    q.fields = std::move(fields);
    return q;
}

TEST(Channel, NamesInDeclaredOrder) {
    std::vector<std::string> names;
    // CHANNELS is walked as declared, so reordering it or renaming a channel fails here.
    for (const Channel c : CHANNELS) names.emplace_back(to_string(c));
    EXPECT_EQ(names, (std::vector<std::string>{"card", "lotw", "eqsl", "qrz", "qsl_file"}));
}

TEST(RecordedConfirmation, OnlyYOrVConfirm) {
    struct Case {
        const char* value;
        bool confirms;
    };
    // The value is trimmed, including the no-break space and the line separator, and compared
    // without case. The whole remainder must be one letter: "YES" and "Y Y" do not confirm.
    const std::vector<Case> cases = {
        {"Y", true}, {" y\t", true}, {"V", true}, {"v", true}, {"\u00a0Y\u2028", true},
        {"YES", false}, {"N", false}, {"R", false}, {"I", false}, {"", false}, {"  ", false}, {"Y Y", false},
    };
    // Twelve values under three fields make 36 checks, so the fields must treat a value alike.
    for (const char* field : {"QSL_RCVD", "LOTW_QSL_RCVD", "EQSL_QSL_RCVD"})
        for (const Case& c : cases)
            EXPECT_EQ(recorded_confirmation(channel_contact({{field, c.value}})), c.confirms) << field << "=" << c.value;
    EXPECT_FALSE(recorded_confirmation(channel_contact({})));
    // A sent card, a received date and a field name in lower case are no confirmation.
    EXPECT_FALSE(recorded_confirmation(channel_contact({{"QSL_SENT", "Y"}, {"QSLRDATE", "20240101"}, {"qsl_rcvd", "Y"}})));
    // One confirming field is enough; an N in another does not cancel it.
    EXPECT_TRUE(recorded_confirmation(channel_contact({{"QSL_RCVD", "N"}, {"EQSL_QSL_RCVD", "Y"}})));
}

TEST(Channel, EachChannelReadsItsOwnEvidence) {
    const std::vector<std::string> none;
    const std::vector<std::string> qrz{"QRZ"};
    const std::vector<std::string> lower_qrz{"qrz"};
    // Source names are matched exactly, unlike field values: "Plik" confirms a file and "plik"
    // does not.
    const std::vector<std::string> file{"Plik"};
    const std::vector<std::string> lower_file{"plik"};
    const model::Qso lotw_only = channel_contact({{"LOTW_QSL_RCVD", "V"}});
    const model::Qso all_fields = channel_contact({{"QSL_RCVD", "Y"}, {"LOTW_QSL_RCVD", "Y"}, {"EQSL_QSL_RCVD", "Y"}});
    const model::Qso bare = channel_contact({});

    // The pointers refer to the contacts and source lists above, which outlive the table.
    struct Case {
        Channel channel;
        const model::Qso* qso;
        const std::vector<std::string>* sources;
        bool confirms;
    };
    const std::vector<Case> cases = {
        {Channel::lotw, &lotw_only, &none, true},
        {Channel::card, &lotw_only, &none, false},
        {Channel::eqsl, &lotw_only, &none, false},
        {Channel::card, &all_fields, &none, true},
        {Channel::eqsl, &all_fields, &none, true},
        {Channel::card, &bare, &qrz, false},  // the fields' channels do not read the sources
        {Channel::qrz, &bare, &qrz, true},
        {Channel::qrz, &bare, &lower_qrz, false},
        {Channel::qrz, &all_fields, &none, false},  // nor the sources' channels the fields
        {Channel::qrz, &bare, &file, false},
        {Channel::qsl_file, &bare, &file, true},
        {Channel::qsl_file, &bare, &lower_file, false},
        {Channel::qsl_file, &all_fields, &qrz, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(confirms(c.channel, *c.qso, *c.sources), c.confirms)
            << to_string(c.channel) << " with " << c.sources->size() << " sources";
}

}  // namespace
}  // namespace kelvorn::rules

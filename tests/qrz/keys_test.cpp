/*
 * Pins the keys by which a logged contact and a QRZ record are judged to be the same. Call, mode
 * and start are each reduced to a normal form and joined with station and band into a five-part
 * slot. The functions same and slot_text must agree with slot, while family leaves out the time
 * and trims more. The fingerprint is a stricter digest that also notices seconds and frequency,
 * and the last test fixes how a clock reading becomes a UTC day.
 */
#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "claim/claim.hpp"
#include "model/passes.hpp"
#include "base/time.hpp"
#include "qrz/qrz.hpp"

namespace kelvorn::qrz {
namespace {

// The spelling is deliberately mixed, with a suffix and a sideband mode, so every part of the slot
// except the minute has something to normalize.
model::Qso contact() {
    model::Qso q;
    q.station_callsign = "sp5abc";
    q.call = "dl1aa/p";
    q.band = "20M";
    q.mode = "usb";
    q.start_utc = "2026-03-01T12:34:56Z";
    return q;
}

TEST(CallKey, TrimUpperSplitAndDropPortableSuffixes) {
    // Segments are dropped from the end until one is not a suffix: DL1AA/M/QRPP/A loses A, then
    // QRPP, then M. DL1AA/P/X stops at once, because X is no suffix and shields the P before it.
    // MM is not dropped either. The split literals keep the d of dl1aa from being read as another
    // hex digit of \x80.
    const std::pair<std::string, std::string> cases[] = {
        {"dl1aa", "DL1AA"},
        {"  dl1aa/p\t", "DL1AA"},
        {"\xe3\x80\x80" "dl1aa", "DL1AA"},  // ideographic space is white space
        {"DL1AA/QRP/P", "DL1AA"},
        {"DL1AA/M/QRPP/A", "DL1AA"},
        {"SP/DL1AA/P", "SP/DL1AA"},
        {"P/DL1AA", "P/DL1AA"},         // only trailing segments go
        {"DL1AA/P/X", "DL1AA/P/X"},     // and only while they are suffixes
        {"QRP", "QRP"},                 // the first segment stays
        {"P/QRP", "P"},
        {"DL1AA//P/", "DL1AA"},         // empty segments leave nothing behind
        {"//", ""},
        {"", ""},
        {"dl1aa/mm", "DL1AA/MM"},
        {"\xc3\xa9/p", "\xc3\xa9"},     // non-ASCII bytes keep their case
    };
    for (const auto& [call, key] : cases) {
        SCOPED_TRACE(call);
        EXPECT_EQ(call_key(call), key);
    }
}

// The comparison passes over most of the log without making loose keys: a call
// key with a digit and without "/" is the call's base call as well, so a
// contact whose call key no record has as its base call is in no group asked.
TEST(CallKey, WithADigitAndNoSlashItIsTheBaseCall) {
    const std::pair<std::string, bool> cases[] = {
        {"dl1aa", true},         {"  dl1aa/p\t", true},   {"DL1AA/QRP/P", true}, {"DL1AA//P/", true},
        {"\xe3\x80\x80" "dl1aa/m", true}, {"P/DL1AA", false}, {"SP/DL1AA/P", false}, {"EA8/DL1AA", false},
        {"AB/QRPP", false},      {"QRP", false},          {"P/QRP", false},      {"", false},
        {"2E0AAA/P/A", true},    {"dl1aa/mm", false},
    };
    for (const auto& [call, simple] : cases) {
        SCOPED_TRACE(call);
        const std::string key = call_key(call);
        const bool digit = key.find_first_of("0123456789") != std::string::npos;
        // This repeats the condition of the shortcut on the call key. It is tested in one
        // direction: a key that meets it must equal the base call, and nothing is claimed about
        // the others.
        EXPECT_EQ(digit && key.find('/') == std::string::npos, simple);
        if (simple) {
            EXPECT_EQ(claim::base_call(call), key);
        }
    }
    // Where the call key would not do: the base call is another part.
    EXPECT_EQ(claim::base_call("AB/QRPP"), "QRPP");
    // Here the key has a digit but keeps its slash, so it is longer than the base call.
    EXPECT_EQ(claim::base_call("EA8/DL1AA"), "DL1AA");
}

TEST(ModeKey, SidebandsFoldToSsbElseSubmodeElseMode) {
    struct Case {
        std::string mode, submode, key;
    };
    // The sideband rule comes first, so " lsb " gives SSB whatever its submode says. Otherwise a
    // submode wins over the mode, as FT4 does over MFSK, and one made of blanks counts as none.
    const Case cases[] = {
        {"SSB", "USB", "SSB"}, {"usb", "", "SSB"}, {" lsb ", "x", "SSB"}, {"MFSK", "ft4", "FT4"},
        {"ft8", "", "FT8"},    {"CW", "  ", "CW"}, {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + "|" + c.submode);
        model::Qso q = contact();
        q.mode = c.mode;
        q.submode = c.submode;
        EXPECT_EQ(mode_key(q), c.key);
    }
}

TEST(Slot, FiveTextsStationAndBandUntrimmed) {
    model::Qso q = contact();
    EXPECT_EQ(slot(q), (SlotKey{"SP5ABC", "DL1AA", "20m", "SSB", "2026-03-01T12:34"}));
    // Blanks survive in the station and the band while the case is still folded. A stray blank
    // therefore puts a contact in a different slot.
    q.station_callsign = " sp5abc";
    q.band = "20M ";
    EXPECT_EQ(slot(q)[0], " SP5ABC");
    EXPECT_EQ(slot(q)[2], "20m ");
}

// The length in front keeps the joined text unambiguous: "AB" and "C" give 2:AB1:C, while "A" and
// "BC" give 1:A2:BC. Two contacts thus have equal texts exactly when their slots are equal.
TEST(Slot, OneTextHoldsEachPartAfterItsLength) {
    const auto with = [](auto change) {
        model::Qso q = contact();
        change(q);
        return q;
    };
    const model::Qso cases[] = {
        contact(),
        with([](model::Qso& q) { q.call = " ea8/dl1aa/qrp "; }),
        with([](model::Qso& q) { q.call = "//"; }),
        with([](model::Qso& q) { q.call.clear(); q.mode.clear(); }),
        with([](model::Qso& q) { q.station_callsign = " sp5\xc4\x85" "bc/mm/portable "; q.band = " 2M "; }),
        with([](model::Qso& q) { q.mode = "MFSK"; q.submode = " ft4"; q.start_utc = "2026-03-01"; }),
        with([](model::Qso& q) { q.start_utc = "aaaaaaaaaaaaaa\xe2\x82\xac"; }),
    };
    // A text left from a longer slot must not show through.
    std::string text = "99:" + std::string(99, 'x');
    slot_text(contact(), text);
    EXPECT_EQ(text, "6:SP5ABC5:DL1AA3:20m3:SSB16:2026-03-01T12:34");
    for (const model::Qso& q : cases) {
        SCOPED_TRACE(q.station_callsign + "|" + q.call + "|" + q.start_utc);
        std::string expected;
        // size() counts bytes, so the two-byte letter in one station counts as 2. An empty part is
        // still written, as "0:".
        for (const std::string& part : slot(q)) expected += std::to_string(part.size()) + ":" + part;
        slot_text(q, text);
        EXPECT_EQ(text, expected);
    }
}

TEST(Slot, MinuteIsTheFirst16BytesWhenTheyEndACharacter) {
    // Nothing here requires the text to be a time: eight two-byte characters make exactly 16 bytes
    // and are taken as they are. A start that is too short, or whose cut would split a character,
    // gives an empty minute and not a shortened one.
    const std::pair<std::string, std::string> cases[] = {
        {"2026-03-01T12:34", "2026-03-01T12:34"},
        {"2026-03-01T12:3", ""},
        {"", ""},
        {"2026-03-01T12:3\xc3\xa9", ""},          // byte 16 begins a character it cuts
        {"2026-03-01T12:34\xc3\xa9", "2026-03-01T12:34"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9!", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"aaaaaaaaaaaaaa\xe2\x82\xac", ""},       // a three-byte character across byte 16
    };
    for (const auto& [start, minute] : cases) {
        SCOPED_TRACE(start);
        model::Qso q = contact();
        q.start_utc = start;
        EXPECT_EQ(slot(q)[4], minute);
    }
}

TEST(Slot, PassesOverTheLocalLogAndTheQrzLogbook) {
    model::Qso a = contact();
    model::Qso b = contact();
    b.call = "DL1AA";            // the same slot key as a
    b.start_utc = "2026-03-01T12:34:10Z";
    model::Qso c = contact();
    c.band = "40m";
    const std::vector<std::pair<base::Uuid, model::Qso>> local{
        {base::Uuid::parse("11111111-1111-4111-8111-111111111111"), a},
        {base::Uuid::parse("22222222-2222-4222-8222-222222222222"), b},
        {base::Uuid::parse("33333333-3333-4333-8333-333333333333"), c}};
    const auto slots = model::local_slots(std::span<const std::pair<base::Uuid, model::Qso>>(local), slot);
    ASSERT_EQ(slots.list.size(), 3u);
    // The list has one entry for each contact in input order, repeats included, while distinct
    // holds each slot once: one for a and b, one for c.
    EXPECT_EQ(slots.list[0], slots.list[1]);
    EXPECT_EQ(slots.distinct.size(), 2u);

    // The status is trimmed and its case ignored, so " c " confirms. "CC" does not, and c has no
    // status at all, which leaves the slot of a as the one confirmed.
    a.fields[std::string(model::QRZ_STATUS_FIELD)] = " c ";
    b.fields[std::string(model::QRZ_STATUS_FIELD)] = "CC";
    const std::vector<model::Qso> records{a, b, c};
    const auto confirmed = model::confirmed_slots(std::span<const model::Qso>(records), slot);
    EXPECT_EQ(confirmed.list, std::vector<SlotKey>{slot(a)});
}

}  // namespace
}  // namespace kelvorn::qrz

namespace kelvorn::qrz {
namespace {

model::Qso keyed(std::string station, std::string call, std::string band, std::string mode, std::string submode,
                 std::string start) {
    model::Qso q;
    q.station_callsign = std::move(station);
    q.call = std::move(call);
    q.band = std::move(band);
    q.mode = std::move(mode);
    q.submode = std::move(submode);
    q.start_utc = std::move(start);
    return q;
}

TEST(SameAndFamily, Table) {
    const model::Qso base = keyed("SP1ABC", "DL1AA", "20m", "FT8", "", "2024-05-01T12:34:56Z");
    struct Case {
        model::Qso other;
        bool same;
    };
    // The start is compared by its minute text and not by distance: 12:34:05 and 12:34:56 are the
    // same, but 12:35:00 is not, though it is four seconds after the base. MFSK with submode FT8
    // equals plain FT8 because both have that mode key.
    const Case cases[] = {
        {keyed("sp1abc", "dl1aa/p", "20M", "ft8", "", "2024-05-01T12:34:05Z"), true},
        {keyed("SP1ABC ", "DL1AA", "20m", "FT8", "", "2024-05-01T12:34:56Z"), false},
        {keyed("SP1ABC", "DL1AA", " 20m", "FT8", "", "2024-05-01T12:34:56Z"), false},
        {keyed("SP1ABC", "DL1AA", "20m", "FT8", "", "2024-05-01T12:35:00Z"), false},
        {keyed("SP1ABC", "DL1AA", "20m", "MFSK", "FT8", "2024-05-01T12:34:00Z"), true},
        {keyed("SP1ABC", "DL1AA", "20m", "FT8", "", "2024-05-01"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same(base, c.other), c.same) << c.other.station_callsign << c.other.start_utc;
        EXPECT_EQ(same(base, c.other), slot(base) == slot(c.other));
    }
    // Both starts are too short for a minute, so both minutes are empty and compare equal although
    // the texts differ.
    EXPECT_TRUE(same(keyed("A", "B", "c", "D", "", "2024-05-01"), keyed("A", "B", "c", "D", "", "x")));
    // Unlike the slot, the family trims the station and the band, so contacts can share a family
    // without ever sharing a slot.
    EXPECT_EQ(family(keyed(" sp1abc ", "dl1aa/p", " 20M ", "usb", "", "")),
              (FamilyKey{"SP1ABC", "DL1AA", "20m", "SSB"}));
    // The written mode keeps mode and submode side by side, trimmed and in capitals, where the
    // mode key would pick one of them.
    EXPECT_EQ(written_mode(keyed("", "", "", " mfsk", "ft4 ", "")), "MFSK FT4");
    EXPECT_EQ(written_mode(keyed("", "", "", "mfsk", "  ", "")), "MFSK");
}

TEST(Fingerprint, PinnedAndSensitive) {
    model::Qso q = keyed("sp1abc", "dl1aa", "20M", "ft8", "", "2024-05-01T12:34:56Z");
    q.frequency_hz = 14'074'000;
    // python3 -c 'import hashlib,json; print(hashlib.sha256(json.dumps(["SP1ABC","DL1AA",
    //   "2024-05-01T12:34:56Z","20m","FT8","",14074000],separators=(",",":")).encode()).hexdigest())'
    EXPECT_EQ(fingerprint(q), "7a6a8974e7b56f4d6c819330de29b62aa937c5ec07f79257cb939b8c048d467a");
    model::Qso upper = q;
    // Call and band are normalized before hashing, so their case does not change the digest.
    upper.call = "DL1AA";
    upper.band = "20m";
    EXPECT_EQ(fingerprint(upper), fingerprint(q));
    // Each change alone must alter the digest: no frequency, one hertz more, one second later, a
    // blank after the call. The slot would ignore the first three.
    for (auto change : std::vector<std::function<void(model::Qso&)>>{
             [](model::Qso& x) { x.frequency_hz.reset(); },
             [](model::Qso& x) { x.frequency_hz = 14'074'001; },
             [](model::Qso& x) { x.start_utc = "2024-05-01T12:34:57Z"; },
             [](model::Qso& x) { x.call += " "; },
         }) {
        model::Qso other = q;
        change(other);
        EXPECT_NE(fingerprint(other), fingerprint(q));
    }
    // The comment and the extra fields are not hashed, so editing them keeps the fingerprint.
    model::Qso commented = q;
    commented.comment = "x";
    commented.fields["NOTES"] = "y";
    EXPECT_EQ(fingerprint(commented), fingerprint(q));
}

TEST(Today, UtcDay) {
    // The base number is midnight UTC in milliseconds. One millisecond less still belongs to the
    // day before.
    base::ManualClock just_after(1'715'299'200'000 + 60'000);  // 2024-05-10T00:01:00Z
    EXPECT_EQ(today(just_after), "20240510");
    base::ManualClock before(1'715'299'200'000 - 1);
    EXPECT_EQ(today(before), "20240509");
}

}  // namespace
}  // namespace kelvorn::qrz

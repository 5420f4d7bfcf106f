/*
 * Checks how pieces of a remote map are asked for, from the tagged JSON argument through the built
 * request to the HTTPS answer. The first tests need no server: they cover which pieces may be
 * requested and what URL, byte range and size cap result. The rest run against a test TLS server
 * whose archive answer can be replaced, and look both at what a fetch returns and at the requests
 * the server recorded.
 */
#include "basemap/basemap.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../support/https_server.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

using namespace kelvorn;

namespace {

// Turns the outcome into one string, so the table can hold accepted and refused pieces alike. An
// exception of another type is not caught and fails the test.
std::string request_error(const basemap::Part& part) {
    try {
        basemap::request(part, "map.test");
    } catch (const Error& e) {
        return e.message();
    }
    return "accepted";
}

TEST(BasemapRequest, PublishedPiecesAndLimits) {
    using basemap::Glyphs;
    using basemap::Range;
    struct Case {
        basemap::Part part;
        std::string want;  // "accepted" or the message
    };
    // A length of 4194304 (4 MiB) is the last allowed, and a range may end exactly at 17179869184
    // (16 GiB). UINT64_MAX - 10 plus 100 wraps round to 89, so a bare sum would look well inside
    // the file; that range must still be refused. A plus sign before a glyph number is accepted,
    // while font names must match in case.
    const Case cases[] = {
        {Range{0, 1}, "accepted"},
        {Range{0, 0}, "map range of 0 bytes"},
        {Range{0, 4194304}, "accepted"},
        {Range{0, 4194305}, "map range of 4194305 bytes"},
        {Range{17179869183ULL, 1}, "accepted"},
        {Range{17179869184ULL, 1}, "map range past the file"},
        {Range{UINT64_MAX - 10, 100}, "map range past the file"},
        {Glyphs{"Noto Sans Regular", "0-255"}, "accepted"},
        {Glyphs{"Noto Sans Italic", "7680-7935"}, "accepted"},
        {Glyphs{"Noto Sans Medium", "+8192-+8447"}, "accepted"},
        {Glyphs{"Noto Sans Regular", "1536-1791"}, "glyph range 1536-1791 is not published"},
        {Glyphs{"Noto Sans Regular", "0-254"}, "glyph range 0-254 is not published"},
        {Glyphs{"Noto Sans Regular", "0255"}, "glyph range"},
        {Glyphs{"Noto Sans Regular", "-255"}, "cannot parse integer from empty string"},
        {Glyphs{"Noto Sans Regular", "0-2x5"}, "invalid digit found in string"},
        {Glyphs{"Noto Sans Regular", "0-99999999999"}, "number too large to fit in target type"},
        {Glyphs{"noto sans regular", "0-255"}, "no such map font"},
        {Glyphs{"Noto Sans Bold", "0-255"}, "no such map font"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_error(c.part), c.want);

    auto range = basemap::request(Range{0, 16384}, "map.test");
    EXPECT_EQ(range.url, "https://map.test/map/basemap-v4.pmtiles");
    // HTTP byte ranges include their last byte: 0 + 16384 - 1 = 16383.
    EXPECT_EQ(range.range, (std::pair<std::uint64_t, std::uint64_t>{0, 16383}));
    EXPECT_EQ(range.cap, 16384u);
    auto glyphs = basemap::request(Glyphs{"Noto Sans Regular", "256-511"}, "map.test");
    EXPECT_EQ(glyphs.url, "https://map.test/map/fonts/Noto%20Sans%20Regular/256-511.pbf");
    // Glyph files are asked for whole, so only the cap of 524288 bytes (512 KiB) bounds the
    // answer.
    EXPECT_FALSE(glyphs.range);
    EXPECT_EQ(glyphs.cap, 524288u);
}

TEST(BasemapPart, ReadsTheTaggedArgument) {
    // The kind need not come first, and the unknown key x is ignored.
    auto r = basemap::read_part(json::parse(R"({"length":5,"kind":"range","offset":7,"x":1})"));
    ASSERT_TRUE(std::holds_alternative<basemap::Range>(r));
    EXPECT_EQ(std::get<basemap::Range>(r).offset, 7u);
    EXPECT_EQ(std::get<basemap::Range>(r).length, 5u);
    auto g = basemap::read_part(json::parse(R"({"kind":"glyphs","font":"Noto Sans Regular","range":"0-255"})"));
    EXPECT_EQ(std::get<basemap::Glyphs>(g).range, "0-255");
    for (const char* bad : {R"({"kind":"range","offset":7})", R"({"kind":"range","offset":-1,"length":1})",
                            R"({"kind":"tiles"})", R"({"offset":1,"length":1})", R"([1])",
                            R"({"kind":"glyphs","font":1,"range":"0-255"})"})
        EXPECT_THROW(basemap::read_part(json::parse(bad)), Error) << bad;
}

TEST(BasemapFetch, WithoutAHostNothingIsAsked) {
    http::set_seam(std::nullopt);
    try {
        basemap::fetch(basemap::Range{0, 1});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "map download host is not configured");
    }
}

class BasemapServer : public test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& server) override {
        archive_.resize(100000);
        // Steps of 7 run through all 256 byte values before repeating, so a slice taken a few
        // bytes off differs from the right one.
        for (std::size_t i = 0; i < archive_.size(); ++i) archive_[i] = static_cast<char>(i * 7);
        // The route calls through archive_answer_ at request time, so a test can swap the answer
        // after the routes are registered.
        server.Get("/map/basemap-v4.pmtiles",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                  archive_answer_(req, res);
                              });
        server.Get(R"(/map/fonts/(.*))", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(glyph_body_, "application/x-protobuf");
        });
        archive_answer_ = [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_, "application/octet-stream");  // ranges answered with 206
        };
    }
    std::string error_of(const basemap::Part& part) {
        try {
            basemap::fetch(part);
        } catch (const Error& e) {
            return e.message();
        }
        return "fetched";
    }

    std::string archive_;
    std::string glyph_body_ = "glyphs";
    std::function<void(const httplib::Request&, httplib::Response&)> archive_answer_;
};

TEST_F(BasemapServer, ReadsExactlyTheRange) {
    EXPECT_EQ(basemap::fetch(basemap::Range{0, 1}), archive_.substr(0, 1));
    EXPECT_EQ(basemap::fetch(basemap::Range{500, 16384}), archive_.substr(500, 16384));
    // A shorter answer than asked is passed on.
    EXPECT_EQ(basemap::fetch(basemap::Range{99990, 100}), archive_.substr(99990));
    // The last read asked for bytes 99990 to 100089 of a 100000-byte archive and got the 10 that
    // exist. Three entries also mean one request for each fetch.
    auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("Range"), "bytes=0-0");
    EXPECT_EQ(seen[1].header("Range"), "bytes=500-16883");
    EXPECT_EQ(seen[2].header("Range"), "bytes=99990-100089");

    EXPECT_EQ(basemap::fetch(basemap::Glyphs{"Noto Sans Medium", "7680-7935"}), "glyphs");
    EXPECT_EQ(server_->seen().back().target, "/map/fonts/Noto%20Sans%20Medium/7680-7935.pbf");
    EXPECT_FALSE(server_->seen().back().has("Range"));
}

TEST_F(BasemapServer, RefusedAnswers) {
    // The whole file with 200, as a server that ignores ranges sends it.
    archive_answer_ = [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            std::string piece(64, 'w');
            sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    };
    // The 64-byte body is over the limit of 10 as well, so this message shows that the status is
    // judged first.
    EXPECT_EQ(error_of(basemap::Range{0, 10}), "map server answered 200 OK");

    // A 206 answer longer than asked, found while reading (the test server
    // trims announced ranges itself; the announced cap is checked on glyphs).
    archive_answer_ = [](const httplib::Request&, httplib::Response& res) {
        res.status = 206;
        // Chunked content announces no length, so the excess shows only when the second piece
        // takes the total from 8 to 16.
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            std::string piece(8, 'z');
            sink.write(piece.data(), piece.size());
            sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    };
    EXPECT_EQ(error_of(basemap::Range{0, 10}), "map answer too large");
    // The same 16 bytes pass when 16 were asked for: the limit itself is allowed.
    EXPECT_EQ(basemap::fetch(basemap::Range{0, 16}), std::string(16, 'z'));

    glyph_body_ = std::string(524289, 'g');  // announced
    EXPECT_EQ(error_of(basemap::Glyphs{"Noto Sans Regular", "0-255"}), "map answer too large");
    glyph_body_.pop_back();
    EXPECT_EQ(basemap::fetch(basemap::Glyphs{"Noto Sans Regular", "0-255"}).size(), 524288u);

    archive_answer_ = [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("https://map.test/map/other.pmtiles");
    };
    EXPECT_EQ(error_of(basemap::Range{0, 10}), "map server answered 302 Found");
    // The message alone would not prove that the redirect was left unfollowed; the server's record
    // does.
    for (const auto& s : server_->seen()) EXPECT_NE(s.target, "/map/other.pmtiles");
}

TEST_F(BasemapServer, AStalledHostHoldsAtMostSixFetches) {
    archive_answer_ = [this](const httplib::Request&, httplib::Response& res) {
        server_->stall();
        res.status = 206;
    };
    auto seam = server_->seam(*ca_);
    // Has to outlast the wait below, nominally up to 2000 x 5 ms = 10 s: a fetch that timed out
    // could free its place and let a seventh request in.
    seam.timeout = std::chrono::milliseconds(20000);
    http::set_seam(seam);
    std::vector<std::future<std::string>> reads;
    for (int i = 0; i < 16; ++i)
        reads.push_back(std::async(std::launch::async, [this, i] {
            return error_of(basemap::Range{static_cast<std::uint64_t>(i) * 10, 10});
        }));
    // Six reach the host; the others wait their turn without a connection.
    for (int spins = 0; server_->stalled() < 6 && spins < 2000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // EXPECT rather than ASSERT matters here: an early return would skip the release, and the
    // futures' destructors would then block on the stalled tasks.
    EXPECT_EQ(server_->stalled(), 6u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server_->stalled(), 6u);
    server_->release_stalled();
    for (auto& r : reads) r.get();
    // The count takes in requests already released, so 16 shows that the ten that waited got their
    // turn.
    EXPECT_EQ(server_->stalled(), 16u);
}

}  // namespace

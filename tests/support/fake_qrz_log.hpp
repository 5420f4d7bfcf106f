/*
 * Keeps a small contact log in memory and answers form-encoded requests against it. Each request,
 * from a route or a direct call, passes through handle(): it is decoded, logged, shown to the
 * test's callbacks, checked for the key and only then dispatched by action. One mutex guards the
 * key, the records and the request log, but it is released while the callbacks run. Records put in
 * by a test and records inserted by a client share one LOGID counter and are fetched alike.
 */
#pragma once
// A fake QRZ logbook: records with LOGIDs and a confirmed flag, answering
// STATUS, FETCH and INSERT in the form the service uses (NAME=value pairs, the
// ADIF of FETCH HTML-escaped with lower-case field names, written here by hand).
// It records every request and calls a hook before answering each, so a test
// can change the log or the clock in the middle of a check. It serves as the
// "/api" route of a loopback HTTPS server (the suites' and the window runs'
// test host); fake_qrz.hpp makes it an in-memory qrz::Http too. It needs
// nothing of the program.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


namespace kelvorn::test {

class FakeQrzLog {
public:
    // Text fields left empty are omitted from the FETCH answer. The field order matters, because
    // insert() fills this struct by position.
    struct Record {
        std::uint64_t logid = 0;
        std::string station;  // STATION_CALLSIGN; empty: the field is left out
        std::string call;
        std::string date;  // YYYYMMDD
        std::string time;  // HHMMSS
        std::string band;
        std::string mode;
        std::string submode;
        bool confirmed = false;
        // The APP_QRZLOG_STATUS text when given ("" leaves the field out); else "C" or "N".
        std::optional<std::string> status_field = std::nullopt;
    };
    struct Seen {
        std::map<std::string, std::string> form;  // decoded
        std::string body;                         // as sent
        // A missing field and an empty one both read as an empty string.
        std::string action() const { return form.count("ACTION") ? form.at("ACTION") : ""; }
        std::string option() const { return form.count("OPTION") ? form.at("OPTION") : ""; }
    };

    explicit FakeQrzLog(std::string key = "ABCD-1234-EF56-7890") : key_(std::move(key)) {}
    // The key is compared after the callbacks have run, so a change made from hook already applies
    // to the request in progress.
    void set_key(std::string key) {
        std::lock_guard lock(mutex_);
        key_ = std::move(key);
    }

    // What STATUS says after RESULT and COUNT.
    void set_status_dates(std::string tail) {
        // The tail is appended as it stands, so it has to start with its own '&', as the default
        // does.
        std::lock_guard lock(mutex_);
        status_dates_ = std::move(tail);
    }

    // Adds a record; its LOGID is the next one unless given.
    std::uint64_t add(Record r) {
        // Unlike insert(), this makes no duplicate check, so a test can seed the same contact
        // twice.
        std::lock_guard lock(mutex_);
        if (r.logid == 0) r.logid = ++last_logid_;
        // Keeps the counter at the highest LOGID: after an explicit 5000 the next automatic one is
        // 5001, while an explicit 7 leaves the counter alone.
        last_logid_ = std::max(last_logid_, r.logid);
        records_.push_back(r);
        return r.logid;
    }
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Counts requests as received, including those refused for their key or answered by
    // answer_with.
    std::size_t count(std::string_view action) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.action() == action; }));
    }
    // Called with each request before it is answered (outside the fake's lock).
    std::function<void(const Seen&)> hook;
    // Replaces the answer of a request when it gives one.
    std::function<std::optional<std::string>(const Seen&)> answer_with;

    // The "/api" route.
    void route(httplib::Server& server) {
        server.Post("/api", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(handle(req.body), "text/plain; charset=utf-8");
        });
    }

    // Holds the lock twice, for logging and for answering, with the callbacks in between. The
    // mutex is not recursive, so a callback that calls add(), records() or set_key() would
    // deadlock if the lock were kept.
    std::string handle(const std::string& body) {
        Seen s{decode_form(body), body};
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(s);
        }
        // The request is already logged here, so the hook finds it in seen(), and whatever it
        // changes in the log shows in the answer.
        if (hook) hook(s);
        // A replacement answer skips the key check and the dispatch, so a replaced INSERT stores
        // nothing.
        if (answer_with)
            if (auto a = answer_with(s)) return *a;
        const std::string action = s.action();
        // Stays held through fetch() and insert(), which use the records without locking and must
        // not call the public methods that lock.
        std::lock_guard lock(mutex_);
        if (!s.form.count("KEY") || s.form.at("KEY") != key_) return "RESULT=AUTH&REASON=invalid api key&COUNT=0";
        if (action == "STATUS") {
            return "RESULT=OK&COUNT=" + std::to_string(records_.size()) + status_dates_;
        }
        if (action == "FETCH") return fetch(s.option());
        if (action == "INSERT") return insert(s.form.count("ADIF") ? s.form.at("ADIF") : "");
        return "RESULT=FAIL&REASON=unknown action";
    }

    // Splits at '&' before decoding, so an encoded '&' inside a value stays part of it. A piece
    // without '=' is dropped and a repeated name keeps its last value. A trailing '&' leaves start
    // equal to the size, which substr still accepts, giving an empty piece.
    static std::map<std::string, std::string> decode_form(std::string_view body) {
        std::map<std::string, std::string> out;
        std::size_t start = 0;
        while (start <= body.size()) {
            const std::size_t amp = body.find('&', start);
            const std::string_view pair = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            const std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos) out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
        return out;
    }
    // The form rule of the client: unreserved bytes kept, every other one %XX.
    static std::string encode(std::string_view v) {
        static const char* HEX = "0123456789ABCDEF";
        std::string out;
        // The unsigned type keeps the table index within 0 to 15 for bytes above 127: byte 0xC3
        // becomes %C3, where a signed char would give a negative index.
        for (unsigned char c : v) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
        return out;
    }
    static std::string decode(std::string_view v) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '+') {
                out += ' ';
            } else if (v[i] == '%' && i + 2 < v.size()) {
                out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += v[i];
            }
        }
        return out;
    }

private:
    // The length is taken before FETCH escapes the text: a value A&B is given length 3 although it
    // travels as seven characters, so a reader must unescape before counting.
    static std::string field(std::string_view name, std::string_view value) {
        if (value.empty()) return {};
        std::string out = "<";
        out.append(name).append(":").append(std::to_string(value.size())).append(">").append(value);
        return out;
    }
    static std::string escape(std::string_view text) {
        std::string out;
        for (char c : text) {
            if (c == '<') out += "&lt;";
            else if (c == '>') out += "&gt;";
            else if (c == '&') out += "&amp;";
            else out += c;
        }
        return out;
    }
    // Turns 2024-05-01 into 20240501, the form of Record::date, so that plain string comparison
    // orders days correctly.
    static std::string undashed(std::string_view day) {
        std::string out;
        for (char c : day)
            if (c != '-') out += c;
        return out;
    }

    // Reads the option as comma-separated NAME:value parts, ignores names it doesn't know, filters
    // the records and writes the matches in LOGID order. The caller must hold the lock.
    std::string fetch(std::string_view option) {
        std::optional<std::string> call, status;
        std::string first, last;
        // Used when the option names no MAX.
        std::size_t max = 250;
        std::uint64_t after = 0;
        std::size_t start = 0;
        while (start <= option.size()) {
            const std::size_t comma = option.find(',', start);
            const std::string_view part =
                option.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            const std::size_t colon = part.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view name = part.substr(0, colon), value = part.substr(colon + 1);
                if (name == "CALL") call = std::string(value);
                if (name == "MAX") max = std::stoul(std::string(value));
                if (name == "AFTERLOGID") after = std::stoull(std::string(value));
                if (name == "STATUS") status = std::string(value);
                if (name == "BETWEEN") {
                    // The '+' arrives only if the client sent it as %2B, since decode() turns a
                    // bare one into a space. Without a '+', plus is npos and plus + 1 wraps to 0,
                    // so both ends take the whole value and a single date selects just that day.
                    const std::size_t plus = value.find('+');
                    first = undashed(value.substr(0, plus));
                    last = undashed(value.substr(plus + 1));
                }
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        std::vector<Record> picked;
        for (const Record& r : records_) {
            // The bound is inclusive: AFTERLOGID:1001 still returns record 1001, so a client that
            // pages asks for its last LOGID plus one.
            if (r.logid < after) continue;
            if (call && r.call != *call) continue;
            if (!first.empty() && (r.date < first || r.date > last)) continue;
            // CONFIRMED is the one status that filters; another value lets each record through.
            if (status == std::string("CONFIRMED") && !r.confirmed) continue;
            picked.push_back(r);
        }
        // Sorting before the cut keeps the lowest LOGIDs, so a following page can carry on from
        // the last one returned.
        std::sort(picked.begin(), picked.end(), [](const Record& a, const Record& b) { return a.logid < b.logid; });
        if (picked.size() > max) picked.resize(max);
        // No match is answered as FAIL with a count of 0, not as an empty OK.
        if (picked.empty()) return "RESULT=FAIL&COUNT=0";
        std::string adif = "<adif_ver:5>3.1.5<eoh>\n";
        for (const Record& r : picked) {
            adif += field("station_callsign", r.station) + field("call", r.call) + field("qso_date", r.date) +
                    field("time_on", r.time) + field("band", r.band) + field("mode", r.mode) +
                    field("submode", r.submode) + field("app_qrzlog_logid", std::to_string(r.logid)) +
                    field("app_qrzlog_status", r.status_field ? *r.status_field : (r.confirmed ? "C" : "N")) + "<eor>\n";
        }
        // COUNT is the number sent after the cut, not the number that matched. ADIF comes last
        // because its escaped text contains '&' itself, so a reader can't simply split the whole
        // answer there.
        return "RESULT=OK&COUNT=" + std::to_string(picked.size()) + "&ADIF=" + escape(adif);
    }

    // Collects the fields of one record, refuses a duplicate and otherwise stores it under the
    // next LOGID. The caller must hold the lock.
    std::string insert(std::string_view adif) {
        std::map<std::string, std::string> f;
        std::size_t at = 0;
        while ((at = adif.find('<', at)) != std::string_view::npos) {
            const std::size_t close = adif.find('>', at);
            if (close == std::string_view::npos) break;
            std::string spec(adif.substr(at + 1, close - at - 1));
            const std::size_t colon = spec.find(':');
            // Tags without a length, such as the end-of-record mark, carry no value and are
            // skipped.
            if (colon == std::string::npos) {
                at = close + 1;
                continue;
            }
            std::string name = spec.substr(0, colon);
            // Upper case makes the lookups below work for field names in either case; the unsigned
            // cast is needed because toupper is undefined for negative values.
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::size_t len = std::stoul(spec.substr(colon + 1));
            f[name] = std::string(adif.substr(close + 1, len));
            // Jumps over the value by its stated length, so a '<' inside it isn't taken for a tag.
            // With a four-byte value whose tag closes at position 7, the search resumes at 12.
            at = close + 1 + len;
        }
        // Looking up an absent field yields an empty string, which fetch() later leaves out. New
        // records start unconfirmed.
        Record r{0, f["STATION_CALLSIGN"], f["CALL"], f["QSO_DATE"], f["TIME_ON"], f["BAND"], f["MODE"], f["SUBMODE"], false};
        // Times are compared to the minute, so 123015 and 1230 count as the same contact. The
        // submode plays no part.
        for (const Record& o : records_)
            if (o.station == r.station && o.call == r.call && o.date == r.date && o.time.substr(0, 4) == r.time.substr(0, 4) &&
                o.band == r.band && o.mode == r.mode)
                return "RESULT=FAIL&REASON=Unable to add QSO to database: duplicate&COUNT=0";
        // Reached only after the duplicate check, so a refused insert uses up no LOGID.
        r.logid = ++last_logid_;
        records_.push_back(r);
        inserted_.push_back(std::string(adif));
        return "RESULT=OK&LOGID=" + std::to_string(r.logid) + "&COUNT=1";
    }

public:
    // Gives the ADIF text of accepted inserts as received, in order; records from add() are not
    // among them.
    std::vector<std::string> inserted() {
        std::lock_guard lock(mutex_);
        return inserted_;
    }

private:
    std::string key_;
    std::string status_dates_ = "&START_DATE=2020-01-01&END_DATE=2030-01-01";
    std::mutex mutex_;
    std::vector<Record> records_;
    std::vector<Seen> seen_;
    std::vector<std::string> inserted_;
    // The first automatic LOGID is 1001, as the counter is raised before use.
    std::uint64_t last_logid_ = 1000;
};

}  // namespace kelvorn::test

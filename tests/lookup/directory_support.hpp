#pragma once
// What the directory suites share: answers in the documented shapes written by
// libxml2 (so their escaping comes from a library independent of the cutter),
// and a fake transport that records every URL and answers from a handler.
#include <libxml/parser.h>
#include <libxml/xmlwriter.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "lookup/http.hpp"

namespace kelvorn::lookup::test {

struct Node {
    std::string name;
    std::string text;
    std::vector<Node> children;
};

// The document as libxml2 writes it, with its declaration.
inline std::string xml(const Node& root) {
    // libxml2 sets up its globals on first use, which two fake directories
    // answering on their own threads must not do at once.
    static const bool ready = [] {
        xmlInitParser();
        return true;
    }();
    (void)ready;
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buffer, 0);
    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
    std::function<void(const Node&)> put = [&](const Node& n) {
        xmlTextWriterStartElement(w, reinterpret_cast<const xmlChar*>(n.name.c_str()));
        if (!n.text.empty()) xmlTextWriterWriteString(w, reinterpret_cast<const xmlChar*>(n.text.c_str()));
        for (const Node& c : n.children) put(c);
        xmlTextWriterFullEndElement(w);
    };
    put(root);
    xmlTextWriterEndDocument(w);
    xmlFreeTextWriter(w);
    std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    return out;
}

// QRZ's shapes: <QRZDatabase><Session>…</Session><Callsign>…</Callsign></QRZDatabase>.
inline std::string qrz_session(std::vector<Node> session, std::vector<Node> records = {}) {
    Node root{"QRZDatabase", "", {}};
    for (Node& r : records) root.children.push_back(std::move(r));
    root.children.push_back(Node{"Session", "", std::move(session)});
    return xml(root);
}
inline std::string qrz_key(std::string key) { return qrz_session({{"Key", std::move(key), {}}, {"Count", "1", {}}}); }
inline std::string qrz_error(std::string text) { return qrz_session({{"Error", std::move(text), {}}}); }
inline std::string qrz_record(std::vector<Node> fields, std::string message = "") {
    std::vector<Node> session{{"Key", "k", {}}};
    if (!message.empty()) session.push_back({"Message", std::move(message), {}});
    return qrz_session(std::move(session), {{"Callsign", "", std::move(fields)}});
}
// HamQTH's: <HamQTH><session>…</session></HamQTH> and <HamQTH><search>…</search></HamQTH>.
inline std::string hamqth_session(std::vector<Node> session) {
    return xml(Node{"HamQTH", "", {{"session", "", std::move(session)}}});
}
inline std::string hamqth_key(std::string key) { return hamqth_session({{"session_id", std::move(key), {}}}); }
inline std::string hamqth_error(std::string text) { return hamqth_session({{"error", std::move(text), {}}}); }
inline std::string hamqth_record(std::vector<Node> fields) {
    return xml(Node{"HamQTH", "", {{"search", "", std::move(fields)}}});
}

// A transport that records the URLs and answers from `answer`; a handler may
// throw an Error as the transport's failure.
class FakeHttp final : public Http {
public:
    using Answer = std::function<std::string(std::string_view url)>;
    explicit FakeHttp(Answer answer) : answer_(std::move(answer)) {}

    std::string get(std::string_view url) override { return take(url, std::nullopt); }
    std::string get_with_timeout(std::string_view url, std::chrono::milliseconds limit) override {
        return take(url, limit);
    }
    std::string download(std::string_view url, std::size_t) override { return take(url, std::nullopt); }

    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    std::vector<std::optional<std::chrono::milliseconds>> limits() const {
        std::lock_guard lock(mutex_);
        return limits_;
    }
    std::size_t count(std::string_view piece) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const std::string& u : urls_) n += u.find(piece) != std::string::npos;
        return n;
    }
    void set(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    std::string take(std::string_view url, std::optional<std::chrono::milliseconds> limit) {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            urls_.emplace_back(url);
            limits_.push_back(limit);
            answer = answer_;
        }
        return answer(url);
    }
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<std::string> urls_;
    std::vector<std::optional<std::chrono::milliseconds>> limits_;
};

inline bool has(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

}  // namespace kelvorn::lookup::test

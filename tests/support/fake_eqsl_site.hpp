#pragma once
// A fake eQSL site: ImportADIF takes a multipart upload (its fields parsed and
// its raw bytes kept) and answers in eQSL's form, HTML with <BR> breaks;
// DownloadInBox answers scripted pages per user, and the files the pages link
// to are served on any host name the server answers for. Every request is
// recorded with its host, path, query and body. It needs nothing of the
// program, so the window runs' test host serves it too.
#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvorn::test {

class FakeEqslSite {
public:
    struct Upload {
        std::string user;
        std::string password;
        std::string filename;
        std::string content_type;  // of the file part
        std::string adif;
        std::string raw;           // the whole body as sent
        std::string request_type;  // the request's Content-Type
        std::size_t records() const {
            std::size_t n = 0;
            for (std::size_t at = adif.find("<EOR>"); at != std::string::npos; at = adif.find("<EOR>", at + 1)) ++n;
            return n;
        }
    };
    struct Hit {
        std::string host;
        std::string path;
        std::string target;  // path and query as sent
        std::map<std::string, std::string> query;  // decoded
    };

    // The accounts the site knows: user → password.
    void account(std::string user, std::string password) {
        std::lock_guard lock(mutex_);
        passwords_[std::move(user)] = std::move(password);
    }
    // The inbox file of a user, linked from the page as `link`, served at `path`.
    void inbox(std::string user, std::string adif, std::string link = "", std::string path = "") {
        std::lock_guard lock(mutex_);
        if (path.empty()) path = "/downloadedfiles/" + user + ".adi";
        if (link.empty()) link = path;
        files_[path] = std::move(adif);
        links_[std::move(user)] = std::move(link);
    }
    // Serves `body` at `path` as it is.
    void file(std::string path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[std::move(path)] = std::move(body);
    }
    // Replaces the inbox page of a request when it gives one.
    std::function<std::optional<std::string>(const Hit&)> page_with;
    // Replaces the answer to an upload when it gives one.
    std::function<std::optional<std::string>(const Upload&, std::size_t index)> answer_with;

    std::vector<Upload> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::vector<Hit> hits() {
        std::lock_guard lock(mutex_);
        return hits_;
    }

    void route(httplib::Server& server) {
        server.Post("/qslcard/ImportADIF.cfm", [this](const httplib::Request& req, httplib::Response& res) {
            Upload u;
            const std::string raw_type = req.get_header_value("X-Multipart-Content-Type");
            if (!raw_type.empty()) {
                // The test server kept the body as sent: the form is read from it.
                u.raw = req.body;
                parse_form(raw_type, u);
            } else {
                if (req.has_file("EQSL_USER")) u.user = req.get_file_value("EQSL_USER").content;
                if (req.has_file("EQSL_PSWD")) u.password = req.get_file_value("EQSL_PSWD").content;
                if (req.has_file("Filename")) {
                    const auto f = req.get_file_value("Filename");
                    u.filename = f.filename;
                    u.content_type = f.content_type;
                    u.adif = f.content;
                }
            }
            u.request_type = raw_type.empty() ? req.get_header_value("Content-Type") : raw_type;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = uploads_.size();
                uploads_.push_back(u);
                hits_.push_back(hit(req));
            }
            std::optional<std::string> answer;
            if (answer_with) answer = answer_with(u, index);
            if (!answer) answer = standard_answer(u);
            res.set_content(*answer, "text/html");
        });
        server.Get("/qslcard/DownloadInBox.cfm", [this](const httplib::Request& req, httplib::Response& res) {
            const Hit h = hit(req);
            {
                std::lock_guard lock(mutex_);
                hits_.push_back(h);
            }
            std::optional<std::string> page;
            if (page_with) page = page_with(h);
            if (!page) page = standard_page(h);
            res.set_content(*page, "text/html");
        });
        server.Get(R"(/.*\.(adi|ADI))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            hits_.push_back(hit(req));
            const auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "text/plain");
        });
    }

    // "Result: N out of N records added" for a known account, else eQSL's refusal.
    std::string standard_answer(const Upload& u) {
        std::lock_guard lock(mutex_);
        const auto it = passwords_.find(u.user);
        if (it == passwords_.end() || it->second != u.password)
            return "<HTML><BODY>Error: No match on eQSL_User/eQSL_Pswd for date<BR></BODY></HTML>";
        const std::string n = std::to_string(u.records());
        return "<HTML><HEAD><TITLE>eQSL ADIF upload</TITLE></HEAD>\r\n<BODY>\r\nResult: " + n + " out of " + n +
               " records added<BR>\r\n</BODY></HTML>";
    }

    std::string standard_page(const Hit& h) {
        std::lock_guard lock(mutex_);
        const auto user = h.query.find("UserName");
        const auto password = h.query.find("Password");
        const auto known = user == h.query.end() ? passwords_.end() : passwords_.find(user->second);
        if (known == passwords_.end() || password == h.query.end() || known->second != password->second)
            return "<HTML><BODY>Error: No such Username/Password found</BODY></HTML>";
        const auto link = links_.find(user->second);
        if (link == links_.end()) return "<HTML><BODY>You have no log entries</BODY></HTML>";
        return "<HTML><HEAD><LINK REL=stylesheet HREF=\"/style.css\"></HEAD><BODY>"
               "Your ADIF log file has been built.<BR><A HREF=\"" + link->second + "\">.ADI file</A></BODY></HTML>";
    }

    // The parts of a multipart/form-data body: EQSL_USER, EQSL_PSWD and the file.
    static void parse_form(const std::string& content_type, Upload& u) {
        const std::size_t at = content_type.find("boundary=");
        if (at == std::string::npos) return;
        const std::string delimiter = "--" + content_type.substr(at + 9);
        std::size_t pos = u.raw.find(delimiter);
        while (pos != std::string::npos) {
            std::size_t start = pos + delimiter.size();
            if (u.raw.compare(start, 2, "--") == 0) break;
            start += 2;  // CRLF
            const std::size_t next = u.raw.find("\r\n" + delimiter, start);
            if (next == std::string::npos) break;
            const std::string part = u.raw.substr(start, next - start);
            const std::size_t head_end = part.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::string head = part.substr(0, head_end);
                const std::string content = part.substr(head_end + 4);
                auto quoted_after = [&](const std::string& key) -> std::string {
                    const std::size_t k = head.find(key + "=\"");
                    if (k == std::string::npos) return {};
                    const std::size_t from = k + key.size() + 2;
                    return head.substr(from, head.find('"', from) - from);
                };
                const std::string name = quoted_after("; name");
                if (name == "EQSL_USER") u.user = content;
                if (name == "EQSL_PSWD") u.password = content;
                if (name == "Filename") {
                    u.filename = quoted_after("filename");
                    u.adif = content;
                    const std::size_t ct = head.find("Content-Type: ");
                    if (ct != std::string::npos) u.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
                }
            }
            pos = next + 2;
        }
    }

private:
    static Hit hit(const httplib::Request& req) {
        Hit h;
        h.host = req.get_header_value("Host");
        h.path = req.path;
        h.target = req.target;
        for (const auto& [k, v] : req.params) h.query[k] = v;
        return h;
    }

    std::mutex mutex_;
    std::map<std::string, std::string> passwords_;
    std::map<std::string, std::string> links_;
    std::map<std::string, std::string> files_;
    std::vector<Upload> uploads_;
    std::vector<Hit> hits_;
};

}  // namespace kelvorn::test

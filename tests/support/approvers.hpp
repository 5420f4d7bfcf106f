#pragma once
// A host's approver for the pairing suites, in place of the desktop's
// operator: it holds the code it hands out (and how many times), its answer,
// and an action run before answering (moving a manual clock, say). It notes
// every request it was shown.
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "network/approve.hpp"

namespace kelvorn::peer_support {

class ScriptedApprover final : public network::Approve {
public:
    explicit ScriptedApprover(std::optional<std::string> code = std::nullopt, bool answer = true)
        : code_(std::move(code)), answer_(answer) {}

    // How often the code is handed out before the window counts as closed.
    void set_code(std::optional<std::string> code, int times = std::numeric_limits<int>::max()) {
        std::lock_guard lock(mutex_);
        code_ = std::move(code);
        times_ = times;
    }
    void set_answer(bool answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }
    void before_answer(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        before_ = std::move(action);
    }

    bool approve(const network::PairingRequest& request) override { return decide(request, nullptr); }
    std::optional<base::SecretBuffer> pairing_code() override {
        std::lock_guard lock(mutex_);
        ++attempts_;
        if (!code_ || times_ <= 0) return std::nullopt;
        --times_;
        return base::SecretBuffer(std::string_view(*code_));
    }
    bool approve_code(const network::PairingRequest& request, const base::SecretBuffer& code) override {
        return decide(request, &code);
    }

    // Calls of pairing_code: the attempts a window would count.
    int attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }
    std::vector<network::PairingRequest> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    bool decide(const network::PairingRequest& request, const base::SecretBuffer* code) {
        std::function<void()> before;
        bool answer = false;
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(request);
            before = before_;
            answer = answer_ && (!code || (code_ && code->view() == *code_));
        }
        if (before) before();
        return answer;
    }

    mutable std::mutex mutex_;
    std::optional<std::string> code_;
    int times_ = std::numeric_limits<int>::max();
    bool answer_ = true;
    std::function<void()> before_;
    int attempts_ = 0;
    std::vector<network::PairingRequest> asked_;
};

}  // namespace kelvorn::peer_support

#pragma once
// The programs family's runtime state in one facade: the parsed summaries of
// the kept program reports and the getter the published index and files come
// through. The program commands read the facade's store and log cache and are
// handlers (slots_programs.cpp, slots_directories.cpp).
//
// Locking: none of its own. The summaries hold their own lock, taken only to
// copy or replace a summary; the getter keeps no state between requests.
#include <memory>

#include "lookup/http.hpp"

namespace kelvorn::programs {
class Summaries;
}

namespace kelvorn::desktop {

class Programs {
public:
    // `http` none: lookup::Web.
    explicit Programs(std::shared_ptr<lookup::Http> http);
    Programs(const Programs&) = delete;
    Programs& operator=(const Programs&) = delete;

private:
    friend class Desktop;

    // Whoever writes report rows (calculate, install, remove) calls changed() on it afterwards.
    const std::shared_ptr<programs::Summaries> summaries_;
    const std::shared_ptr<lookup::Http> http_;
};

}  // namespace kelvorn::desktop

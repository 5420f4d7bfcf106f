// What the suites of the bounded process share.
#pragma once

#include <string>

#include "bounded_process/bounded_process.hpp"

namespace kelvorn::bounded_process {

// A shell command line: most fixtures are a line of sh.
inline Command sh(std::string script) { return Command("sh").arg("-c").arg(std::move(script)); }

}  // namespace kelvorn::bounded_process

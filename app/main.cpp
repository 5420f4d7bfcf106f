#include <cstdio>
#include <cstdlib>

#include "gtk/app.hpp"
#include "replay/rebuild.hpp"

int main(int argc, char** argv) {
    // Before any store opens: the migration of old logbooks needs the full rebuild.
    kelvorn::projection::register_rebuild();
    int status = kelvorn::desktop::run(argc, argv);
    // The logbooks' own threads may still hold what they use; nothing is torn
    // down under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

#pragma once
// Two stations (A: SP1ABC, B: DL2XYZ) with their own collections, and what the
// file suites share: contacts mirrored between them, a file of B's claims for
// A, the row counts of the claim tables.
#include <string>
#include <vector>

#include "qsl_file/qsl_file.hpp"
#include "../claim_store/support.hpp"

namespace kelvorn::qsl_file::testing_support {

using namespace kelvorn::claim::testing_support;

class Files : public claim::testing_support::Stations {
protected:
    // A contact of A with DL2XYZ and B's mirror of it.
    std::pair<base::Uuid, base::Uuid> mirrored_pair(std::string start = "2024-05-01T12:00:00Z") {
        const base::Uuid ours = add(*a_, contact("SP1ABC", "DL2XYZ", start));
        const base::Uuid theirs = add(*b_, contact("DL2XYZ", "SP1ABC", start));
        return {ours, theirs};
    }
    static std::string counts(store::Store& s) {
        std::string out;
        for (const char* t : {"links", "claims", "peer_claims", "proofs"})
            out += std::string(t) + "=" + std::to_string(count(s, t)) + " ";
        return out;
    }
    static std::vector<Selection> select_all(const Preview& p) {
        std::vector<Selection> out;
        for (const Entry& e : p.entries)
            if (e.candidates.size() == 1)
                out.push_back({e.digest, e.candidates[0].id, e.candidates[0].heads()});
        return out;
    }
};

}  // namespace kelvorn::qsl_file::testing_support

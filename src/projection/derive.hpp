#pragma once
// The incremental projection: admitted events become nodes of the event graph,
// their envelopes are stored, confirmations are kept, and every contact whose
// graph changed gets its view rewritten under one new change number. Everything
// runs inside the caller's write transaction, so a refusal anywhere leaves none
// of the batch behind once the caller rolls back.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "projection/chain.hpp"  // Incoming
#include "projection/graph.hpp"
#include "sqlite/sqlite.hpp"
#include "store/stage.hpp"

namespace kelvorn::projection {

// This path only reports the stage "save".
using Progress = store::Progress;

// The batch must already be checked, free of known events and ordered so that
// every event follows everything it names.
void extend(sqlite::Connection& conn, std::vector<Incoming> batch, const Progress& progress);

struct ViewRow {
    std::string id;
    std::string json;
    std::string digest;
    std::int64_t state = 0;  // 2 conflict, else 1 deleted, else 0

    friend bool operator==(const ViewRow&, const ViewRow&) = default;
};
ViewRow view_row(const model::QsoView& view);

// The view of one contact from all its nodes. Changes of heads are taken out of
// `pending` when present there (events of the running batch), else read from
// the stored envelopes. No heads: no view.
std::optional<model::QsoView> view_of(sqlite::Connection& conn, const base::Uuid& entity,
                                      const std::vector<NodeRow>& nodes,
                                      std::map<std::string, model::Change>& pending);

// The refusal for a failed node insert: the unique indexes of `nodes` named as
// what they guard against; any other failure unchanged.
Error refusal(const Error& failure);

}  // namespace kelvorn::projection

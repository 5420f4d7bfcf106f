#pragma once
// The programs of a logbook: award and contest rule packs, each signed by its
// author and bound to one station call sign (empty: the whole logbook).
//
// A program lives in two records the collection shares: its signed pack (the
// table of packs) and the signed setting "program:<digest>:<station>" = "on",
// "off" or "removed". This device alone keeps the author key, the legacy list
// of an older version and the last report of every program (meta rows).
//
// What each part gives the rest of the system:
//   - program.hpp: the record `Program` and its JSON form;
//   - files (parse, sign, verified, author key): reading program files and
//     signing templates with the logbook's author key;
//   - the registry (list, install, set_active, remove, migrate_legacy);
//   - report.hpp: `Report`, what an evaluation gives and the cache keeps;
//   - evaluate.hpp: the log state, evaluate, calculate, completion_entries;
//   - verdicts.hpp: per-contact verdicts (gains, judge) and the key-set cache,
//     program cards and score summaries;
//   - activation.hpp and contest.hpp: activation progress, contest rules.
//
// Every operation works on the caller's open store and connection; nothing but
// the key-set cache (verdicts.hpp) and a facade's score summaries is kept in
// memory between calls.
#include "programs/activation.hpp"
#include "programs/contest.hpp"
#include "programs/evaluate.hpp"
#include "programs/files.hpp"
#include "programs/program.hpp"
#include "programs/registry.hpp"
#include "programs/report.hpp"
#include "programs/verdicts.hpp"

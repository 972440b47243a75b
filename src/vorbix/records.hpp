#pragma once
// The records of a commit, as they lie on disk below .vorbix/.platform/.
// This module is the one writer and the one reader of each file below;
// the roads that decide what to record (services/sync_service) and the
// post-commit script (hooks/scripts.cpp) go through it.
//
// log.jsonl — the attestation log (records/log.hpp, records/log_line.hpp)
//   One JSON object per line, one line per commit, appended in commit
//   order; LF, CR LF and CR all end a line. Two shapes (LineShape):
//   - full: written by the tool (`encode_line`): ", " and ": " separators,
//     non-ASCII escaped, members in this order: commit, branch, timestamp,
//     agent ("unknown" for none), summary, synced, then when set event,
//     agent_provider, agent_id, agent_session_id, developer, telemetry,
//     agent_call_start (local only, never uploaded).
//   - reduced: written by the post-commit script when the tool is missing
//     or failed, and by `_hook-runtime` in its place (`reduced_line`):
//     no spaces, either event, commit, branch, timestamp, synced (a commit
//     without an attestation) or commit, branch, timestamp, agent,
//     summary, synced (an attestation archived as it is). Told from a
//     full line by its members alone, whatever its spacing. A later capture
//     completes it into a full line while it waits to be sent.
//   `synced` (or the older `uploaded`) true: delivered. `event` is
//   "attestation_skipped", "commit_unattested" or absent (attested). A
//   torn last line is moved to `log.jsonl.torn` before the next write.
//   Lines are appended under the sidecar lock `log.jsonl.lock`; a line is
//   changed only by an atomic rewrite of the whole file, which gives back
//   every line it does not change byte for byte, line end included, and
//   carries over what was appended to the old file after it read it. An
//   append that finds the log replaced under it appends again. No
//   version: a reader takes the members it knows and keeps the rest.
//
// log.jsonl.index — the log's side state (records/log_state.cpp)
//   Written by any reader that holds the lock, read by every question of
//   the log; rebuilt from the log whenever it does not describe it or its
//   checksum fails (an older version's file has none). Line 1:
//   a JSON header, "version" 4, the log's dev, ino, covered size and
//   mtime_ns, a hash of the covered part's edges, the counts of
//   AttestationLog, the reduced lines, the filter's id and size, the marks
//   folded (marks_ino, marks_size), "pending" and "unfolded". Then one
//   "<offset> <length> <sha>" per pending line of the covered part, one
//   "<hash1-hex> <hash2-hex>" per key not yet in the filter, and
//   "end <16-hex>", the checksum of every byte before that line.
//
// log.jsonl.index.shas — the commit filter (records/log_filter.cpp)
//   A Bloom filter of the covered part's commits and of "session <id>" /
//   "agent <name>" for its agent records: 8 bytes "VXBLOOM2", the 8-byte
//   id the state names, the 8-byte size in bits, the bits (7 probes), then
//   an 8-byte checksum per 4 KiB block of the bits, bound to the id and the
//   block's place, so that a lookup proves the blocks it reads. Written with
//   the state; a file whose id is not the state's, or a block that fails
//   its checksum, is rebuilt from the log by the lookup that meets it. A
//   walk asks the log itself before it takes the filter's "no" for a
//   commit made before the part of the log the state covers.
//
// log.jsonl.synced — the delivery marks (records/log_marks.cpp)
//   Appended by the upload, one "<sha> <16-hex hash of the line's bytes>"
//   per delivered line, so that a line rewritten since is sent again.
//   Past 256 KiB a fold is due: one rewrite writes them into the lines
//   (`synced` true) and empties the file, run by `vorbix sync`, by the
//   catch-up child at session start, or by that child started detached when
//   a commit's delivery makes it due; never inside a commit. A replaced
//   line's commit loses its marks. `log.jsonl.fold.lock` is the sidecar that
//   keeps to one fold at a time.
//
// attestations/<sha>.yaml — the archived record (records/archive.hpp)
//   The pending attestation as enriched at capture, or the record built from
//   git for a commit without one: one YAML document, key order kept,
//   non-ASCII escaped. Written atomically (0644) by the capture road before
//   its log line; read back by upload, backfill and the completion of
//   reduced lines. The script's fallback copies the pending file as it is.
//
// The pending attestation's fields and their rules (records/attestation.hpp),
// and HEAD and the shown commit a record is filed under (records/commit.hpp),
// are read here too.
#include "vorbix/records/archive.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/records/commit.hpp"
#include "vorbix/records/log.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/records/log_line.hpp"

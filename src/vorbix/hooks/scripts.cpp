// The gate and upload scripts and the example attestation, as committed into
// a repository. Both scripts run on every teammate's machine, with or without
// the tool, so they stay bash 3.2 compatible and safe under `set -u`.
#include "vorbix/hooks/scripts.hpp"

#include <string>
#include <utility>

#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records/archive.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/records/log_line.hpp"
#include "vorbix/version.hpp"

namespace vorbix::hooks::scripts {

namespace {

// Filled with this build's __version__, this stands in the gate script alone, as the value of
// VORBIX_HOOK_VERSION. The gate compares it with the version the installed tool answers. A
// difference only prints the advice to run `vorbix setup`; it neither refuses the commit nor lets
// it through.
constexpr std::string_view kVersionPlaceholder = "__VORBIX_VERSION__";

// Both scripts find a linked work tree's main platform directory alike.
constexpr std::string_view kMainPlatformPlaceholder = "__MAIN_PLATFORM_DIR__\n";
// git lists the main work tree first, so a first line of "worktree /home/u/app" gives
// "/home/u/app/.vorbix/.platform". `sed -n 1p` reads its input to the end, where `head -1` could
// leave git with a broken pipe and, under pipefail, turn a good answer into a failure. The
// function does not look whether the directory exists: both scripts test for config.yaml in it and
// fall back to an empty MAIN_PLATFORM when it returns 1, which also keeps `set -e` from ending the
// run.
constexpr std::string_view kMainPlatformDir = R"SH(# The platform directory of the main work tree, for a linked work tree
# (its .git is a file) that has no configuration of its own.
main_platform_dir() {
  local first
  first=$(git worktree list --porcelain 2>/dev/null | sed -n 1p) || return 1
  case "$first" in
    "worktree "*) printf '%s/.vorbix/.platform' "${first#worktree }" ;;
    *) return 1 ;;
  esac
}
)SH";
// Both scripts take a pending attestation that git tracks unchanged for
// none: it came with a commit (a teammate's) and attests no change here.
constexpr std::string_view kTrackedPlaceholder = "__TRACKED_ATTESTATION__\n";
// This one stands inside kTrackedAttestation and not in the scripts themselves, so
// with_install_hint fills it there before that block goes into a script. It sits between the
// double quotes of an echo, hence its text goes through double_quoted first.
constexpr std::string_view kTrackedLinePlaceholder = "__TRACKED_LINE__";
// `git ls-files -s` prints mode, object id, stage and path. Cutting through the first blank and
// then from the next one leaves the id: "100644 3b18e5 0 ..." becomes "3b18e5". `--no-filters`
// hashes the bytes on disk as they are, without line-end conversion. The script must set
// ATTESTATION before it calls these functions. attestation_pending must run in the script's own
// shell, not inside `$(...)`: a subshell would lose PENDING_ASKED, so git would be asked again and
// the tracked line printed twice.
constexpr std::string_view kTrackedAttestation = R"SH(# Whether git's index holds exactly the pending attestation's bytes.
attestation_tracked() {
  local staged
  staged=$(git ls-files -s -- "$ATTESTATION" 2>/dev/null) || return 1
  [ -n "$staged" ] || return 1
  staged=${staged#* }
  staged=${staged%% *}
  [ "$staged" = "$(git hash-object --no-filters -- "$ATTESTATION" 2>/dev/null)" ]
}
# Whether an attestation of this change waits; a tracked one is named once.
# Asked of git once a run: nothing the run does between two questions
# touches the file or the index.
PENDING_ASKED=""
PENDING=""
attestation_pending() {
  if [ -z "$PENDING_ASKED" ]; then
    PENDING_ASKED=1
    if [ -f "$ATTESTATION" ]; then
      if attestation_tracked; then
        echo "__TRACKED_LINE__" >&2
      else
        PENDING=1
      fi
    fi
  fi
  [ -n "$PENDING" ]
}
)SH";
// INSTALL_HINT takes this place inside double-quoted echo lines of both scripts, and it does not
// go through double_quoted on the way. The hint must therefore hold no double quote, dollar sign,
// backquote or backslash that the shell would act on.
constexpr std::string_view kInstallPlaceholder = "__VORBIX_INSTALL__";
// The refusal's lines for a person and for an agent: the script prints them
// and the tool's twin of its steps builds them, from these words alone.
constexpr std::string_view kRule = "┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄";
// The gate uses this text as a printf format between single quotes, so it must hold no percent
// sign, backslash or single quote. It has no line end because the attest command follows on the
// same line, in the script as in human_and_agent.
constexpr std::string_view kHuman = "  Human ✧ ";
// The line speaks of the command printed just above it, so it has to follow kHuman and that
// command. In the gate it stands inside a double-quoted echo and is filled in through
// double_quoted.
constexpr std::string_view kFillIn =
    "          with your model and summary in place of <…>  (or SKIP_ATTESTATION=1 git commit ...)";
// "The same command" points back to the one on the human's line, so this text makes sense only
// after it. Both the gate and human_and_agent print it last.
constexpr std::string_view kAgentWay =
    "  Agent ✧ the same command, or create .vorbix/.commit-attestation.yaml (see: vorbix attest --example)";
// The post-commit script's log lines and its "is it logged" pattern, filled
// in from the log's format.
constexpr std::string_view kLoggedPatternPlaceholder = "__LOGGED_PATTERN__";
// The script writes `append_log __REDUCED_EVENT_LINE__` without quotes, so the replacement must
// bring its own. Without them the shell would split the JSON at its blanks, and append_log, which
// reads only $1, would log just the first piece. The script calls detect_runtime before this line,
// so that json_escape can use the tool's encoding when the tool answers.
constexpr std::string_view kReducedEventLinePlaceholder = "__REDUCED_EVENT_LINE__";
// This is the line for an attested commit that the script files without the tool, and it takes no
// event. detect_runtime has not run on that path, so RUNTIME is empty and json_escape uses its own
// tr and sed encoding.
constexpr std::string_view kReducedAttestedLinePlaceholder = "__REDUCED_ATTESTED_LINE__";

// The text as it reads inside a shell's double quotes.
std::string double_quoted(std::string_view text) {
  // The result has no surrounding quotes. Some placeholders already stand between quotes in the
  // script, while shell_quoted_line and the logged pattern add their own.
  std::string out;
  for (char c : text) {
    // These are the characters that keep a meaning between double quotes: the quote ends the word,
    // the dollar sign and backquote start an expansion, and a backslash can swallow what follows
    // it. For example, `say "$x"` becomes `say \"\$x\"`, which the shell reads back as the first
    // text. Single quotes pass unchanged, and the attest command relies on that for its arguments.
    // The bytes of a UTF-8 character such as ✧ are never equal to one of the four, so working byte
    // by byte does not break it.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// Steps that need the installed tool's code (field validation, version
// drift, context age) go through `vorbix _hook-runtime`, and fall back to
// doing without when it does not answer with a version: an older binary
// never refuses a commit.
constexpr std::string_view kGateScript = R"SH(#!/usr/bin/env bash
set -euo pipefail

# vorbix attestation gate, run by the pre-commit hook from the top of the work
# tree: the commit goes ahead only with a pending attestation whose
# staged_diff_hash is the hash of the staged changes.
VORBIX_HOOK_VERSION="__VORBIX_VERSION__"
ATTESTATION=".vorbix/.commit-attestation.yaml"
RULE="__RULE__"

# The tool that became this shell may have answered the gate's questions
# already; no process started from here inherits that answer.
GATE_KEY=${VORBIX_GATE_KEY:-}
GATE_ANSWER=${VORBIX_GATE_ANSWER:-}
unset VORBIX_GATE_KEY VORBIX_GATE_ANSWER

__MAIN_PLATFORM_DIR__
__TRACKED_ATTESTATION__

# A repository that has not been set up is never gated; a linked work tree
# is gated by its main work tree's configuration.
CONFIG=""
for candidate in .vorbix/.platform/config.yaml vorbix/.platform/config.yaml .vorbix/config.yaml; do
  if [ -f "$candidate" ]; then
    CONFIG="$candidate"
    break
  fi
done
if [ -z "$CONFIG" ] && [ -f .git ]; then
  MAIN_PLATFORM=$(main_platform_dir) || MAIN_PLATFORM=""
  if [ -n "$MAIN_PLATFORM" ] && [ -f "$MAIN_PLATFORM/config.yaml" ]; then
    CONFIG="$MAIN_PLATFORM/config.yaml"
  fi
fi
if [ -z "$CONFIG" ]; then
  exit 0
fi

# The staged diff as its hash is defined: git's own defaults, whatever the
# user's or the agent's configuration says, every CR dropped.
staged_diff() {
  git -c core.quotePath=true -c diff.suppressBlankEmpty=false diff --cached --no-ext-diff --no-textconv \
    --no-color -M --src-prefix=a/ --dst-prefix=b/ -U3 --inter-hunk-context=0 --indent-heuristic \
    --diff-algorithm=myers --submodule=short -O/dev/null | tr -d '\r'
}
pipeline_hash() {
  local hash
  if ! hash=$(staged_diff | sha256sum 2>/dev/null); then
    hash=$(staged_diff | shasum -a 256 2>/dev/null) || hash=""
  fi
  printf '%s' "${hash%% *}"
}

# SKIP_ATTESTATION=1 waives the gate; the marker tells the post-commit hook
# to record the commit as skipped. It names the waived change by its staged
# diff's hash (by the gate's time when no SHA-256 tool answers), so that a
# waiver no commit followed waives no later commit. The tool, when it
# answers, hashes and notes the change for the post-commit run.
if [ "${SKIP_ATTESTATION:-0}" = "1" ]; then
  echo "[vorbix] Attestation skipped (SKIP_ATTESTATION=1)" >&2
  [ -L .vorbix ] || mkdir -p .vorbix
  WAIVED=""
  if command -v vorbix >/dev/null 2>&1; then
    WAIVED=$(exec vorbix _hook-runtime gate --diff-hash "$CONFIG" 2>/dev/null | sed -n 6p) || WAIVED=""
  fi
  case "$WAIVED" in
    *[!0-9a-f]*) WAIVED="" ;;
  esac
  [ "${#WAIVED}" = 64 ] || WAIVED=$(pipeline_hash)
  [ -n "$WAIVED" ] || WAIVED=$(date +%s)
  # A link there (a clone's tracked one) would carry the write out of the
  # work tree.
  if [ ! -L .vorbix ] && [ ! -L .vorbix/.skip-marker ]; then
    printf '%s\n' "$WAIVED" > .vorbix/.skip-marker
  fi
  exit 0
fi

# Without the CLI the commit is still gated, but nothing is uploaded. The
# installed tool's own code counts as present only when it tells its version.
# One call answers the version, the field check, the context's age and the
# staged diff's hash, one line each (the check's output escaped for printf
# %b); an older tool that cannot is asked step by step.
RUNTIME=""
INSTALLED=""
HEAD_RECORDED=""
STEPWISE=""
STALE=""
FIELDS_STATUS=""
FIELDS_WARNINGS=""
FIELDS_BOX=""
TOOL_HASH=""
if command -v vorbix >/dev/null 2>&1; then
  CHECKED=""
  if [ "${VORBIX_NO_VERIFY:-0}" != "1" ] && attestation_pending; then
    CHECKED="$ATTESTATION"
  fi
  if [ -n "$GATE_KEY" ] && [ "$GATE_KEY" = "$$:$CONFIG:$CHECKED" ]; then
    ANSWER=$GATE_ANSWER
  else
    ANSWER=$(exec vorbix _hook-runtime gate --diff-hash "$CONFIG" ${CHECKED:+"$CHECKED"} 2>/dev/null) || true
  fi
  { IFS= read -r INSTALLED; IFS= read -r STALE; IFS= read -r FIELDS_STATUS; IFS= read -r FIELDS_WARNINGS; IFS= read -r FIELDS_BOX; IFS= read -r TOOL_HASH; IFS= read -r HEAD_RECORDED; } <<ANSWER_END || true
$ANSWER
ANSWER_END
  if [ -z "$INSTALLED" ]; then
    STEPWISE=1
    INSTALLED=$(vorbix _hook-runtime version 2>/dev/null || true)
  fi
  case "$INSTALLED" in
    "" | *[!0-9A-Za-z.+-]*) INSTALLED="" ;;
    *) RUNTIME=1 ;;
  esac
else
  echo "[vorbix] CLI not installed. Attestation uploads require it."
  echo "[vorbix] Install: __VORBIX_INSTALL__"
fi

# A script written by another version of the tool may check other things.
if [ -n "$RUNTIME" ] && [ "$INSTALLED" != "$VORBIX_HOOK_VERSION" ]; then
  echo "[vorbix] Hook script is v${VORBIX_HOOK_VERSION} but vorbix v${INSTALLED} is installed. Run 'vorbix setup' to update hooks." >&2
fi

# The hash agents are told to compute: the staged diff without CR bytes, as
# the tool answered it above, else from the pipeline.
case "$TOOL_HASH" in
  *[!0-9a-f]*) TOOL_HASH="" ;;
esac
if [ "${#TOOL_HASH}" = 64 ]; then
  DIFF_HASH=$TOOL_HASH
else
  DIFF_HASH=$(pipeline_hash)
fi

# The complete command that attests the hash: every field the gate requires,
# with defaults the committer may edit and the model and summary to replace.
attest_command() {
  printf "__ATTEST_COMMAND__\n" "$1"
}

# Nothing staged is no change to attest. On a HEAD the tool has recorded,
# the commit (a reword by --amend) holds the change that record speaks for.
if [ "$DIFF_HASH" = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" ]; then
  if [ "$HEAD_RECORDED" = 1 ]; then
    echo "[vorbix] __HEAD_CHANGE_RECORDED__"
    exit 0
  fi
  echo "[vorbix] Nothing is staged: stage your change, then attest."
  echo "  (or SKIP_ATTESTATION=1 git commit ...)"
  exit 1
fi

# No pending attestation: tell both kinds of committer how to make one.
if ! attestation_pending; then
  echo ""
  echo "  ✦ vorbix · attestation required"
  echo "  $RULE"
  printf '  hash: %s\n' "$DIFF_HASH"
  echo ""
  printf '__HUMAN__'
  attest_command "$DIFF_HASH"
  echo "__FILL_IN__"
  echo "__AGENT_WAY__"
  echo ""
  exit 1
fi

# Only a regular file of a record's size is read: a link or a sparse giant
# would hold the commit.
if [ -L "$ATTESTATION" ] || [ "$(wc -c < "$ATTESTATION")" -gt __RECORD_MOST_BYTES__ ]; then
  echo "[vorbix] Not reading $ATTESTATION: it is no regular file of at most __RECORD_MOST_BYTES__ bytes." >&2
  exit 1
fi

# The attested hash: the first line naming staged_diff_hash (or diff_hash),
# without the key, the blanks after it and quotes. A line may end in CR (an
# editor on another system saved the file): the line end is not the hash's.
ATTESTED=""
while IFS= read -r LINE || [ -n "$LINE" ]; do
  LINE=${LINE%$'\r'}
  case "$LINE" in
    *diff_hash:*)
      ATTESTED=${LINE##*diff_hash:}
      ATTESTED=${ATTESTED#"${ATTESTED%%[! ]*}"}
      ATTESTED=${ATTESTED//[\"\']/}
      break
      ;;
  esac
  LINE=""
done < "$ATTESTATION"
if [ -z "$ATTESTED" ]; then
  echo ""
  echo "  ✦ vorbix · attestation invalid"
  echo "  $RULE"
  echo "  missing key: staged_diff_hash"
  echo ""
  echo "  See: vorbix attest --example"
  echo ""
  exit 1
fi
if [ "$ATTESTED" != "$DIFF_HASH" ]; then
  echo "[vorbix] Attestation stale — staged changes differ from attested hash"
  printf '  Expected: %s...\n' "${ATTESTED:0:16}"
  printf '  Current:  %s...\n' "${DIFF_HASH:0:16}"
  printf '  hash: %s\n' "$DIFF_HASH"
  echo "  Update the attestation with the current hash:"
  printf '  '
  attest_command "$DIFF_HASH"
  exit 1
fi
echo "[vorbix] Attestation verified"

# The tool's field rules; warnings go to stderr, errors refuse the commit.
if [ "${VORBIX_NO_VERIFY:-0}" != "1" ] && [ -n "$RUNTIME" ]; then
  if [ -n "$STEPWISE" ]; then
    vorbix _hook-runtime validate "$ATTESTATION" || exit 1
  else
    printf '%b' "$FIELDS_WARNINGS" >&2
    printf '%b' "$FIELDS_BOX"
    if [ "${FIELDS_STATUS:-0}" != "0" ]; then
      exit 1
    fi
  fi
fi

# Advice only: how old the project context cached by the last sync is.
if [ -n "$RUNTIME" ] && [ -f "$CONFIG" ]; then
  if [ -n "$STEPWISE" ]; then
    STALE=$(vorbix _hook-runtime stale "$CONFIG" 2>/dev/null || true)
  fi
  if [ -n "$STALE" ]; then
    echo "[vorbix] Warning: Project context is ${STALE} day(s) old. Run 'vorbix sync' to refresh." >&2
  fi
fi

exit 0
)SH";

// The order of the steps carries the rules. The skip marker is tested first, so it outranks a
// pending attestation. `2>&1 1>&3` inside the command substitution puts the tool's errors in
// RECORD_ERROR while its output still reaches the terminal through descriptor 3. The search for
// the logged pattern comes before append_log, or a second run would log the commit again. On the
// path without the tool, TIMESTAMP and AGENT are read before the attestation is filed and removed,
// because the log line written last needs them.
constexpr std::string_view kUploadScript = R"SH(#!/usr/bin/env bash
set -euo pipefail

# vorbix post-commit hook: every commit becomes a record. An attested commit
# goes to `vorbix sync --hook`, one without an attestation is recorded
# offline, and without the CLI this script writes a reduced record itself.
ATTESTATION=".vorbix/.commit-attestation.yaml"
SKIP_MARKER=".vorbix/.skip-marker"
__MAIN_PLATFORM_DIR__
__TRACKED_ATTESTATION__

# A linked work tree without a configuration of its own keeps its records
# with its main work tree's.
PLATFORM_DIR=".vorbix/.platform"
if [ ! -f "$PLATFORM_DIR/config.yaml" ] && [ -f .git ]; then
  MAIN_PLATFORM=$(main_platform_dir) || MAIN_PLATFORM=""
  if [ -n "$MAIN_PLATFORM" ] && [ -f "$MAIN_PLATFORM/config.yaml" ]; then
    PLATFORM_DIR="$MAIN_PLATFORM"
  fi
fi
LOG="$PLATFORM_DIR/log.jsonl"

# The other hooks git runs after a commit share this script. A rewrite's new
# commits were each recorded by their own post-commit run; a merge that made
# no commit (a fast-forward) brought commits made elsewhere.
case "${VORBIX_GIT_HOOK:-}" in
  post-rewrite) exit 0 ;;
  post-merge) git rev-parse -q --verify "HEAD^2" >/dev/null 2>&1 || exit 0 ;;
esac

# The installed tool's own code counts as present only when it tells its
# version.
RUNTIME=""
detect_runtime() {
  local version
  if command -v vorbix >/dev/null 2>&1; then
    version=$(vorbix _hook-runtime version 2>/dev/null || true)
    case "$version" in
      "" | *[!0-9A-Za-z.+-]*) ;;
      *) RUNTIME=1 ;;
    esac
  fi
}

# A JSON string: the tool's encoding, else the value in quotes with
# backslashes and quotes escaped and control characters dropped.
json_escape() {
  local out
  if [ -n "$RUNTIME" ] && out=$(vorbix _hook-runtime json-escape -- "$1" 2>/dev/null) && [ -n "$out" ]; then
    printf '%s' "$out"
    return 0
  fi
  out=$(printf '%s' "$1" | LC_ALL=C tr -d '\001-\037\177' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')
  printf '"%s"' "$out"
}

# Whether nothing on the way to a file under the platform folder is a link:
# a clone's tracked link would carry the write out of the work tree.
no_link_to() {
  [ ! -L .vorbix ] && [ ! -L "$PLATFORM_DIR" ] && [ ! -L "$1" ]
}

# Whether a file is one this script may read: a regular file, no link (a
# FIFO would hold the commit for good), of at most $2 bytes when given.
plain_file() {
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  [ -z "${2:-}" ] || [ "$(wc -c < "$1")" -le "$2" ]
}

# A link in the place of a file this script writes gives way to the new
# file $1 (a temporary beside it), moved over the link itself so that what
# it points to is never written; not where git tracks that path, nor for a
# link to a folder (the move would go into the folder).
replace_link() {
  if [ -d "$2" ] || [ -n "$(git ls-files -- "$2" 2>/dev/null)" ]; then
    rm -f "$1"
    echo "[vorbix] Not writing to $2: it is a symbolic link." >&2
    return 1
  fi
  mv -f "$1" "$2" || { rm -f "$1"; return 1; }
  echo "[vorbix] Replaced $2, which was a symbolic link, with a new file of vorbix's own; what it pointed to is left alone." >&2
}

# A new file beside $1 for what will replace it, owner-only until chmod.
temp_beside() {
  mktemp "$(dirname "$1")/.vorbix-tmp.XXXXXX"
}

# One line appended to the attestation log; a torn last line gets its newline
# first, so that both stay readable. Only to a regular file, or a new one
# (which also takes the place of a link). A log git tracks (or a side file
# of it) is the team's: nothing is written into it.
append_log() {
  [ ! -L .vorbix ] && [ ! -L "$PLATFORM_DIR" ] || return 0
  [ -z "$(git ls-files -- "$LOG*" 2>/dev/null)" ] || return 0
  if [ -L "$LOG" ]; then
    local temp
    temp=$(temp_beside "$LOG") || return 0
    if printf '%s\n' "$1" > "$temp" && chmod 644 "$temp"; then
      replace_link "$temp" "$LOG" || true
    else
      rm -f "$temp"
    fi
    return 0
  fi
  if [ -e "$LOG" ] && ! plain_file "$LOG"; then
    echo "[vorbix] Not writing to $LOG: it is no regular file." >&2
    return 0
  fi
  mkdir -p "$PLATFORM_DIR"
  if [ -s "$LOG" ] && [ -n "$(tail -c 1 "$LOG")" ]; then
    printf '\n' >> "$LOG"
  fi
  printf '%s\n' "$1" >> "$LOG"
}

# Whether the configuration names a project: a line that starts with
# "project_id:" and, after blanks, a digit.
project_linked() {
  local line
  [ -f "$PLATFORM_DIR/config.yaml" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      project_id:*)
        line=${line#project_id:}
        line=${line#"${line%%[![:blank:]]*}"}
        case "$line" in
          [0-9]*) return 0 ;;
        esac
        ;;
    esac
  done < "$PLATFORM_DIR/config.yaml"
  return 1
}

read_head() {
  COMMIT=$(git rev-parse HEAD 2>/dev/null) || COMMIT="unknown"
  BRANCH=$(git rev-parse --abbrev-ref HEAD 2>/dev/null) || BRANCH="unknown"
  [ -n "$COMMIT" ] || COMMIT="unknown"
  [ -n "$BRANCH" ] || BRANCH="unknown"
}

# Why the commit has no attestation, if it has none. The tool settles the
# skip marker against the commit (a waiver that no commit followed waives
# nothing) and deletes it; without the tool it is consumed here.
REASON=""
EVENT=""
if [ -f "$SKIP_MARKER" ]; then
  REASON="skipped"
  EVENT="attestation_skipped"
elif ! attestation_pending; then
  REASON="unattested"
  EVENT="commit_unattested"
fi

# A commit without an attestation is recorded offline. The tool's error
# output is shown only when it could not record the commit, as the reason.
if [ -n "$REASON" ]; then
  if command -v vorbix >/dev/null 2>&1; then
    exec 3>&1
    if RECORD_ERROR=$(exec vorbix sync --record-commit "$REASON" 2>&1 1>&3); then
      exit 0
    fi
    [ -z "$RECORD_ERROR" ] || printf '%s\n' "$RECORD_ERROR" >&2
  fi
  rm -f "$SKIP_MARKER"
  read_head
  # A run killed after it wrote the commit's line leaves nothing to add.
  if [ "$COMMIT" != "unknown" ] && plain_file "$LOG" && grep -qF -e __LOGGED_PATTERN__ "$LOG" 2>/dev/null; then
    exit 0
  fi
  detect_runtime
  append_log __REDUCED_EVENT_LINE__
  exit 0
fi

# An attested commit: archived, logged and uploaded by the tool. Status 1
# says that only the upload failed, 4 that the commit holds another change
# than the one attested; any other (3: the tool could not record
# the commit, its reason on stderr above; a kill) leaves the attestation
# pending.
if command -v vorbix >/dev/null 2>&1; then
  STATUS=0
  vorbix sync --hook || STATUS=$?
  if [ "$STATUS" = 0 ]; then
    if project_linked; then
      echo "[vorbix] Attestation saved and uploaded."
    else
      echo "[vorbix] Attestation saved locally (no project linked yet)."
    fi
  elif [ "$STATUS" = 1 ]; then
    echo "[vorbix] Attestation saved locally. Upload failed — run 'vorbix sync' later."
  elif [ "$STATUS" = 4 ]; then
    echo "[vorbix] Commit recorded unattested: the attestation was for another change."
  else
    echo "[vorbix] Commit not recorded; the attestation is still pending. Mend the cause above, then run 'vorbix sync'." >&2
    exit 1
  fi
  exit 0
fi

# The attestation $1 copied as the archived record $2: never through a link
# there, which a new file replaces unless git tracks it.
file_record() {
  if [ -L "$2" ]; then
    local temp
    temp=$(temp_beside "$2") || return 1
    if ! { cp "$1" "$temp" 2>/dev/null && chmod 644 "$temp"; }; then
      rm -f "$temp"
      return 1
    fi
    replace_link "$temp" "$2"
    return
  fi
  cp "$1" "$2" 2>/dev/null
}

# Without the tool: the attestation is archived as it is, so that a later
# `vorbix sync` can still upload it.
read_head
TIMESTAMP=""
AGENT=""
if plain_file "$ATTESTATION" __RECORD_MOST_BYTES__; then
  TIMESTAMP=$( { grep -a -m 1 -e 'timestamp:' "$ATTESTATION" || true; } | sed -e 's/.*timestamp: *//' -e "s/[\"']//g")
  AGENT_LINE=$(grep -a -m 1 -e 'agent:' "$ATTESTATION" || true)
  case "$AGENT_LINE" in
    *agent_*) AGENT="" ;;
    *) AGENT=$(printf '%s\n' "$AGENT_LINE" | sed -e 's/.*agent: *//' -e "s/[\"']//g") ;;
  esac
  no_link_to "$PLATFORM_DIR/attestations" && mkdir -p "$PLATFORM_DIR/attestations"
  if no_link_to "$PLATFORM_DIR/attestations" && file_record "$ATTESTATION" "$PLATFORM_DIR/attestations/$COMMIT.yaml"; then
    # Filed: it goes, and one written over a tracked file gets git's bytes
    # back, so that no tracked file changes.
    TRACKED_ID=$(git ls-files -s -- "$ATTESTATION" 2>/dev/null) || TRACKED_ID=""
    if [ -z "$TRACKED_ID" ]; then
      rm -f "$ATTESTATION"
    else
      TRACKED_ID=${TRACKED_ID#* }
      TRACKED_ID=${TRACKED_ID%% *}
      RESTORED=$(temp_beside "$ATTESTATION") || RESTORED=""
      if [ -n "$RESTORED" ] && git cat-file blob "$TRACKED_ID" > "$RESTORED" 2>/dev/null; then
        if ! { chmod 644 "$RESTORED" && mv -f "$RESTORED" "$ATTESTATION"; }; then
          rm -f "$RESTORED"
        fi
      else
        [ -z "$RESTORED" ] || rm -f "$RESTORED"
      fi
    fi
  fi
else
  echo "[vorbix] Not reading $ATTESTATION: it is no regular file of at most __RECORD_MOST_BYTES__ bytes." >&2
fi
append_log __REDUCED_ATTESTED_LINE__
echo "[vorbix] Attestation saved locally. Install CLI for auto-upload: __VORBIX_INSTALL__"
exit 0
)SH";

// The text is handed out exactly as it stands: it goes through no replacement, so a placeholder
// written here would reach the reader unfilled. The named raw-string delimiter is needed because
// the text itself holds a closing parenthesis followed by a quote, as in "Redis (Upstash)", which
// would end a plain raw string. The field names and accepted values are documentation that no code
// here checks, so a change to the attestation format has to be carried over by hand.
constexpr std::string_view kExampleAttestation = R"YAML(---
# vorbix Commit Attestation — write this as .vorbix/.commit-attestation.yaml
#
# The pre-commit hook validates this file before allowing a commit.
# The post-commit hook saves it to .vorbix/.platform/attestations/<hash>.yaml.
#
# How to fill this out:
#   1. Stage your changes (git add ...)
#   2. Compute the diff hash:  git diff --staged | tr -d '\r' | shasum -a 256
#   3. Review project rules and current state:
#      - Run `vorbix rules check` to automatically evaluate constraints against your staged diff.
#      - Run `vorbix state impact --staged` to see which architecture elements this commit touches.
#      - Use `vorbix rules show` / `vorbix rules show <id>` for deeper rule reading.
#      - Use `vorbix state show -c architecture` to review the full architecture state.
#      - Or use the vorbix MCP server (which wraps the CLI) for any of the above.
#      Report any additions, removals, or modifications to state entries.
#   4. Fill in the fields below and save as .vorbix/.commit-attestation.yaml
#      (every value below is the example's: one left unchanged is refused)
#   5. Run git commit — the hook will verify the hash matches.
#
# ⚠️  IMPORTANT: Do NOT stage or commit this file.
# Do NOT run `git add` on this file. It must remain unstaged.
# The pre-commit hook reads it from disk, and the post-commit hook
# archives and cleans it up automatically.
#
# Note: developer identity comes from git, agent_session_id and telemetry
# from the agent's own session store. Values written here are not recorded.

# REQUIRED — must match `git diff --staged | tr -d '\r' | shasum -a 256` at commit time.
staged_diff_hash: "abc123..."

# REQUIRED — ISO 8601 timestamp of when this attestation was created.
timestamp: "2026-02-11T12:00:00Z"

# REQUIRED — the specific model used (e.g. "claude-opus-4-6", "gpt-4o").
agent_model: "claude-opus-4-6"

# REQUIRED — what prompted this change?
#   type: the source of the request, not what was done about it.
#     "spec"    — implementing a spec or design doc
#     "ticket"  — resolving a ticket / issue / task
#     "ad-hoc"  — ad-hoc instruction or self-directed
#     "bug-fix" — LEGACY: still accepted so older tooling keeps working, but it
#                 records no source. For a bug fix, put "bug-fix" in task_type
#                 and name the real source here.
#   ref: a path, URL or ticket id pointing to the origin artifact; omit it when
#        there is no concrete reference. For a vorbix change spec the slug is
#        enough (e.g. "add-rate-limiting"), not the full .vorbix/changes/... path.
#   vorbix_change_specs: optional list of the change-spec slugs this commit
#        implements. When present, `vorbix sync` (post-commit) uploads each listed
#        spec's delta files from .vorbix/changes/<slug>/deltas/*.md. After the pull
#        request merges on the service, a later sync moves the local directory to
#        .vorbix/changes/.archived/<slug>/. Omit it when the commit implements no
#        change spec.
provenance:
  type: "spec"
  ref: "docs/specs/rate-limiting.md"
  vorbix_change_specs: ["add-rate-limiting"]

# RECOMMENDED — what kind of change is this?
# A separate question from provenance: provenance says where the request came
# from, task_type says what was actually done.
#   "feature"  — new capability or behaviour
#   "bug-fix"  — fixing incorrect behaviour
#   "refactor" — restructuring without changing behaviour
#   "docs"     — documentation only
#   "test"     — tests only
#   "chore"    — routine upkeep: dependency bumps, config, tidying
# "bug-fix" is legacy in provenance.type and current here.
# Replace the whole placeholder with one value. Leaving it unchanged is
# refused; a wrong but valid value is not, so choose with care.
task_type: "feature|bug-fix|refactor|docs|test|chore"

# REQUIRED — did you check the project rules before committing?
# Report one status for each rule:
#   "compliant"      — code follows the rule, no action needed
#   "not-applicable" — rule doesn't apply to this change
#   "remediated"     — was non-compliant; agent fixed it (a person should spot-check)
#   "needs-review"   — agent couldn't fix or can't determine compliance; a person must review
# Fix non-compliance where you can and report "remediated". Otherwise report
# "needs-review" with an explanation. Never commit known, unaddressed
# non-compliance without at least flagging it "needs-review".
rules:
  checked: true
  # List each rule you reviewed. Use rule names from `vorbix rules show` or the MCP server.
  applicable:
    - id: "separation-of-concerns"
      status: "compliant"
    - id: "no-source-code-in-db"
      status: "not-applicable"
    - id: "example-remediated-rule"
      status: "remediated"
      note: "Inlined a DB query that belonged in the repository layer; moved it."
    - id: "example-needs-review-rule"
      status: "needs-review"
      note: "Unclear whether new caching layer violates this rule; needs human judgment."

# REQUIRED — self-report changes to architecture primitives.
# All 8 canonical primitives go under the `changes` key.
# Set changed: true/false for each. If true, include a details list.
# Review the existing entries first (`vorbix state show` or the MCP server) and
# report additions, removals and modifications.
#
# About `facts` and `fact_changes` — READ THIS, it's the most-misused field:
#   Facts are the durable, non-obvious properties of an element that are true
#   after this commit: semantics, invariants, security posture, constraints,
#   failure behaviour, and the reasons behind decisions. They are not a
#   changelog of the edit.
#     ✓ GOOD: "Validates auth tokens against Redis before any DB read"
#     ✓ GOOD: "Fails open if the rate-limit store is unreachable (availability > strictness)"
#     ✗ BAD:  "Added rate limiting in this commit"
#     ✗ BAD:  "Bumped the library to v5.0.0"
#   The test: will it still be true and useful to a teammate six months from now?
#   A newly added element seeds its facts with `facts:` (a flat list).
#   A modified element evolves them with `fact_changes:`:
#     add:    new durable properties
#     update: properties whose truth changed, each entry an `old` and a `new`
#     remove: properties that are no longer true
changes:
  # Architecture — elements, connections, and decisions
  architecture:
    elements:
      - name: "web-api"
        change: "modified"
        description: "Central REST API gateway"
        fact_changes:
          add:
            - "Throttles auth endpoints with a token bucket; fails open if the store is down"
          update:
            - old: "Authenticates every request synchronously against the user DB"
              new: "Authenticates against a Redis token cache, falling back to the DB on miss"
          remove:
            - "Has no protection against credential-stuffing"
      - name: "rate-limit-store"
        change: "added"
        description: "Redis-backed counter store for rate limiting"
        facts:
          - "Stores per-client token bucket counters in Redis"
          - "Expires keys automatically via TTL"
    connections:
      - source: "web-api"
        target: "redis"
        change: "added"
        description: "Rate limit counter storage"
        facts:
          - "Stores per-client token bucket counters"
          - "Read/write on every auth request"
    decisions:
      - "Use token-bucket rate limiting at the gateway, not per-service"
  # Data model — entity/schema changes
  data_model:
    changed: false
  # Data flows
  data_flows:
    changed: false
  # Rules — ADRs, principles, checks, constraints
  rules:
    changed: false
  # Capabilities
  capabilities:
    changed: false
  # Surface area — endpoint additions/modifications/removals
  surface_area:
    changed: false
  # External services & dependencies
  external_services:
    changed: true
    details:
      - name: "rate-limiter-flexible"
        change: "added"
        description: "Token-bucket rate limiting library"
        facts:
          - "Enforces limits via atomic Redis counters, so limits hold across all API instances"
          - "Chosen over a homegrown limiter for its battle-tested distributed-counter handling"
      - name: "Redis (Upstash)"
        change: "added"
        description: "Managed Redis for rate limit counters"
        facts:
          - "Serverless Redis via Upstash"
          - "Used exclusively for rate limit state"
  # Tech stack
  tech_stack:
    changed: false

# REQUIRED — impact summary with reasoning (not a commit message).
# Say why these changes were made and what impact they have on the immediate
# architecture and on the broader system (sibling projects, interoperation).
# Include the reasoning: trade-offs and decisions that colleagues should know
# about. The change categories above are a guide to what to cover.
# A commit message describes the code changes; an attestation describes the
# changes to the intent, the architecture and the system.
summary: "Token-bucket rate limiting on auth endpoints protects against credential-stuffing attacks; chose gateway-level enforcement over per-service to avoid duplicating config and to enable a single rate-limit dashboard. No impact on user experience for legitimate users."
---
)YAML";

// Fills in what both scripts have in common, which is more than the install hint: the
// main_platform_dir function and the tracked-attestation block go in here too. Placeholders that
// belong to one script alone are left for its own make function. A placeholder that a script does
// not hold is simply replaced nowhere.
std::string with_install_hint(std::string_view script) {
  // The block has to be complete before it is inserted, since the calls below do not look for the
  // tracked line's placeholder. Left unfilled, the scripts would print the placeholder's name in
  // place of the message.
  const std::string tracked = platform::text::replace_all(kTrackedAttestation, kTrackedLinePlaceholder,
                                                          double_quoted(records::TRACKED_ATTESTATION_LINE));
  // The calls run from the inside out: install hint, main platform directory, tracked block. Each
  // sees only the text made so far, so an install placeholder inside one of the two inserted
  // blocks would stay unfilled. Those two placeholders include their line end, as do the blocks
  // that replace them, so the line after each still starts on its own; a placeholder with anything
  // after it on its line would not match.
  return platform::text::replace_all(
      platform::text::replace_all(platform::text::replace_all(script, kInstallPlaceholder, INSTALL_HINT),
                                  kMainPlatformPlaceholder, kMainPlatformDir),
      kTrackedPlaceholder, tracked);
}

}  // namespace

// The one source of the attest command, used for the texts built here and, with "%s" as the hash,
// for the gate's printf format. Because of that second use, the command may hold no other percent
// sign and no backslash, since printf would act on them, and "%s" has to come through
// strip_controls unchanged.
std::string attest_command(std::string_view hash) {
  // The hash stands outside quotes, as the gate's hash is plain hexadecimal, and control
  // characters are dropped from it before it can reach a terminal. The other free-text and JSON
  // arguments are single-quoted so that a shell passes their blanks and double quotes on
  // untouched; the two placeholder texts must therefore hold no single quote. The JSON values are
  // the smallest defaults, for the committer to edit.
  return "vorbix attest --staged-diff-hash " + platform::terminal::strip_controls(std::string(hash)) + " --model '" +
         std::string(records::MODEL_PLACEHOLDER) + "' --task-type feature --summary '" +
         std::string(records::SUMMARY_PLACEHOLDER) +
         "' --provenance '{\"type\": \"ad-hoc\"}' --rules '{\"checked\": true, \"applicable\": []}'"
         " --arch-changes '{\"architecture\": {\"elements\": []}}'";
}

// Builds the same three lines the gate prints when no attestation is pending: the human's line
// with the command, the hint on what to replace, and the agent's line. The gate takes the words
// from the same constants, but the order is written out in both places, so a reordering has to be
// made in both.
std::string human_and_agent(std::string_view hash) {
  return std::string(kHuman) + attest_command(hash) + "\n" + std::string(kFillIn) + "\n" + std::string(kAgentWay) +
         "\n";
}

// Matches the gate's `printf '  '` followed by attest_command: two blanks, the command and a line
// end. stale_text closes with it.
std::string way_out(std::string_view hash) { return "  " + attest_command(hash) + "\n"; }

// The tool's form of what the gate prints for an empty staged diff on a HEAD that is not recorded.
// The gate spells its sentence out in the script, while this one takes it from
// records::NOTHING_STAGED, so a change of wording has to be made in both for the two to keep
// reading alike.
std::string nothing_staged_text() {
  return "[vorbix] " + std::string(records::NOTHING_STAGED) + "\n  (or SKIP_ATTESTATION=1 git commit ...)\n";
}

// Follows the gate's echo lines one by one: the leading line break is its first empty echo, and
// the last one, after the line end that human_and_agent already gives, is its closing empty echo.
// The hash is printed whole, because the committer has to be able to copy it.
std::string required_text(std::string_view hash) {
  return "\n  ✦ vorbix · attestation required\n  " + std::string(kRule) + "\n  hash: " + std::string(hash) + "\n\n" +
         human_and_agent(hash) + "\n";
}

// Both parameters are string views, so swapping them compiles and would silently exchange the
// Expected and Current lines. The attested hash comes first; the hash of the staged changes comes
// second and is the one the suggested command attests.
std::string stale_text(std::string_view attested, std::string_view hash) {
  // substr with a start of 0 does not throw and stops at the end of a short value, as the shell's
  // `${ATTESTED:0:16}` does. An attested value left as "abc123..." is therefore shown whole, with
  // three more dots after it: "abc123......". The current hash is cut the same way, then printed
  // in full on the hash line.
  return "[vorbix] Attestation stale — staged changes differ from attested hash\n  Expected: " +
         std::string(attested.substr(0, 16)) + "...\n  Current:  " + std::string(hash.substr(0, 16)) +
         "...\n  hash: " + std::string(hash) + "\n  Update the attestation with the current hash:\n" + way_out(hash);
}

namespace {

// How each text is filled in depends on where its placeholder stands in the script. The command,
// the fill-in line, the recorded-HEAD line and the agent's line stand between double quotes and go
// through double_quoted. In the command, `{"type"` is written as `{\"type\"`, and the shell takes
// the backslashes away before printf reads the format. The human's text stands between single
// quotes, where a backslash would stay, so it is not escaped; the rule and the version hold
// nothing to escape.
std::string make_attestation_pre_commit_script() {
  // The shell's attest_command prints the same command through printf, its
  // hash the format's one %s.
  const std::pair<std::string_view, std::string> fills[] = {
      {"__ATTEST_COMMAND__", double_quoted(attest_command("%s"))},
      {"__HUMAN__", std::string(kHuman)},
      {"__RULE__", std::string(kRule)},
      {"__FILL_IN__", double_quoted(kFillIn)},
      {"__HEAD_CHANGE_RECORDED__", double_quoted(records::HEAD_CHANGE_RECORDED)},
      {"__AGENT_WAY__", double_quoted(kAgentWay)},
      {kVersionPlaceholder, __version__},
      {"__RECORD_MOST_BYTES__", std::to_string(records::RECORD_MOST_BYTES)},
  };
  // The shared parts go in first, so the replacements that follow run over those blocks as well as
  // over the gate's own text.
  std::string script = with_install_hint(kGateScript);
  // The replacements run in the listed order, each over the result of the one before, so a fill
  // whose text held a later placeholder would be changed again. Every occurrence is replaced: the
  // size limit appears twice in the gate, in the test and in the message, and the two stay equal.
  for (const auto& [placeholder, text] : fills) script = platform::text::replace_all(script, placeholder, text);
  return script;
}

// One of the script's log lines as a double-quoted word, composed from the
// log's own format: shell expressions give each member's JSON text.
std::string shell_quoted_line(bool with_event, std::string_view timestamp) {
  // The log's composer is asked for the line with markers in place of values: the member commit
  // comes out as @commit@. Such a marker holds nothing that double_quoted escapes, so it can still
  // be found afterwards.
  const std::string line = records::compose_reduced(with_event, [](std::string_view key) {
    return "@" + std::string(key) + "@";
  });
  // Escaping has to come before the markers are replaced. The format's own quotes and backslashes
  // must be taken literally, but the `$(...)` put in afterwards must stay live; escaped, it would
  // be logged as text instead of run.
  std::string quoted = "\"" + double_quoted(line) + "\"";
  // @commit@ becomes `$(json_escape "$COMMIT")`. The quotes inside `$(...)` are read on their own
  // and do not close the outer word. json_escape prints a complete JSON string with its quotes, so
  // a commit of 3f2a is logged as "3f2a", and the format must not add quotes around a member. The
  // table serves both kinds of line, since a marker that is not in the line is replaced nowhere.
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string_view>{"event", "$EVENT"}, {"commit", "$COMMIT"}, {"branch", "$BRANCH"},
        {"timestamp", timestamp}, {"agent", "$AGENT"}})
    quoted = platform::text::replace_all(quoted, "@" + std::string(key) + "@",
                                         "$(json_escape \"" + std::string(value) + "\")");
  return quoted;
}

// Composes the upload script: the shared parts, the pattern that finds a commit already in the
// log, the size limit, and the two reduced log lines. Pattern and lines both come from the records
// code instead of being spelled out in the script, so that the search goes on matching what is
// written when the log's format changes.
std::string make_post_commit_upload_script() {
  std::string script = with_install_hint(kUploadScript);
  // The same order as in shell_quoted_line: the pattern is escaped with a marker in the commit's
  // place, and only then does the marker become `$COMMIT`, which the shell expands when the hook
  // runs. The surrounding quotes make the pattern one argument of grep, whose -F takes every
  // character of it literally.
  const std::string pattern =
      "\"" + platform::text::replace_all(double_quoted(records::logged_pattern("@commit@")), "@commit@", "$COMMIT") + "\"";
  script = platform::text::replace_all(script, kLoggedPatternPlaceholder, pattern);
  // The limit is the one the gate has. plain_file accepts a size up to and including it, and the
  // gate refuses only what is larger, so a file of exactly this many bytes passes in both scripts.
  script = platform::text::replace_all(script, "__RECORD_MOST_BYTES__", std::to_string(records::RECORD_MOST_BYTES));
  // A commit without an attestation has no timestamp to take over, so the hook's own clock gives
  // one, in UTC. The date command is put in as shell text and runs when the hook does; running it
  // here would fix the time at which the script was composed.
  script = platform::text::replace_all(script, kReducedEventLinePlaceholder,
                                       shell_quoted_line(true, "$(date -u +%Y-%m-%dT%H:%M:%SZ)"));
  // This line takes the timestamp read from the attestation. TIMESTAMP starts out empty and stays
  // so when the file could not be read, and it is then logged as an empty JSON string.
  return platform::text::replace_all(script, kReducedAttestedLinePlaceholder, shell_quoted_line(false, "$TIMESTAMP"));
}

}  // namespace

// Each script's text is this build's constant: composed once a process,
// however many hooks and files ask for it.
std::string attestation_pre_commit_script() {
  // The first call composes the text, and the language makes other threads that arrive meanwhile
  // wait for it. If composing throws, nothing is kept and the next call tries again.
  static const std::string text = make_attestation_pre_commit_script();
  // The caller gets a copy, so changing it leaves the kept text as it was.
  return text;
}

std::string post_commit_upload_script() {
  // This is a static of its own, so asking for one script does not compose the other.
  static const std::string text = make_post_commit_upload_script();
  return text;
}

// Gives the text that belongs at one of the two committed script paths. The path is compared as it
// is written, with no normalising: a leading "./" or an absolute form of the same file does not
// match. An empty optional means that the path is not one of these scripts, which a caller can
// tell apart from an empty text.
std::optional<std::string> script_text(std::string_view path) {
  if (path == kGateScriptPath) return attestation_pre_commit_script();
  if (path == kPostCommitScriptPath) return post_commit_upload_script();
  return std::nullopt;
}

std::string example_attestation() { return std::string(kExampleAttestation); }

}  // namespace vorbix::hooks::scripts

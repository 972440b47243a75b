#!/usr/bin/env bash
# The commit against a service far away: vorbix's two hooks against the
# loopback fake behind the project's delay proxy (D ms each way, connections
# kept), over http and over https (a throw-away authority trusted through
# SSL_CERT_FILE), at each delay one hyperfine run against lefthook's commit
# with one no-op hook, each commit timed twice, alternating, so that a change
# of machine load during the run weighs on both alike. What the commit adds
# over lefthook's, in round trips (by the means, and by the medians), is held
# to 2 over http and 3 over https; afterwards the refresh children have all
# ended and the last one's cache is the service's answer.
#   bash bench/remote_commit.sh [delay ...]      (0 25 100 by default)
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
BUILD=${BUILD:-$(dirname "$VORBIX")}
DEMO_FAKE=${DEMO_FAKE:-$BUILD/demo_fake}
PROXY=${PROXY:-$BUILD/bench/delay_proxy}
LEFTHOOK=${LEFTHOOK:-$(pwd)/build/peers/node_modules/.bin/lefthook}
RUNS=${RUNS:-20}
delays=("$@")
[[ ${#delays[@]} -gt 0 ]] || delays=(0 25 100)
for tool in "$DEMO_FAKE" "$PROXY" "$LEFTHOOK"; do
  [[ -x "$tool" ]] || { echo "commit against a remote service: skipped (needs $tool)"; exit 0; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-remote.XXXXXX")
# shellcheck source=bench/set_up_repo.sh
. "$(dirname "$0")/set_up_repo.sh"
trap stop_servers_and_remove_work EXIT
bench_environment "$work"

# A throw-away authority and the fake's certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=bench authority" -keyout "$work/ca.key" \
  -out "$work/ca.pem" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/fake.key" -out "$work/fake.csr" \
  >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' > "$work/san.ext"
openssl x509 -req -in "$work/fake.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/san.ext" -out "$work/fake.pem" >/dev/null 2>&1

# Starts a program that prints one line (its URL or port) and keeps serving.
http_url=$(first_line fake-http "$DEMO_FAKE")
https_url=$(first_line fake-https "$DEMO_FAKE" --tls "$work/fake.pem" "$work/fake.key")
export SSL_CERT_FILE="$work/ca.pem"

# lefthook's commit, with one no-op hook, in a repository of its own.
mkdir -p "$work/lefthook"
(cd "$work/lefthook" && init_lefthook_repo) >/dev/null 2>&1
write_stage_scripts "$work"

json="$work/hyperfine.json"
# hyperfine lists the results in command order, each with one value per field.
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }

for scheme in http https; do
  base=$http_url
  [[ $scheme == https ]] && base=$https_url
  port=${base##*:}
  limit=2
  [[ $scheme == https ]] && limit=3
  for delay in "${delays[@]}"; do
    proxy_port=$(first_line "proxy-$scheme-$delay" "$PROXY" "$port" "$delay")
    url="$scheme://127.0.0.1:$proxy_port"
    repo="$work/repo-$scheme-$delay"
    mkdir -p "$repo"
    init_linked_repo "$repo" "$url"
    vorbix_commit=(--prepare "cd '$repo' && bash '$work/attest.sh'" -n vorbix
      "cd '$repo' && git commit -q -m 'feat: change'")
    lefthook_commit=(--prepare "cd '$work/lefthook' && bash '$work/stage.sh'" -n lefthook
      "cd '$work/lefthook' && git commit -q -m 'feat: change'")
    VORBIX_API_URL="$url" hyperfine --warmup 2 --min-runs "$RUNS" --style basic --export-json "$json" \
      "${vorbix_commit[@]}" "${lefthook_commit[@]}" "${vorbix_commit[@]}" "${lefthook_commit[@]}" >/dev/null
    awk -v name="commit, $scheme, $delay ms each way" -v delay="$delay" -v limit="$limit" -v mean="$(field mean)" \
      -v median="$(field median)" 'BEGIN {
      split(mean, m, " "); split(median, d, " ")
      v = (m[1] + m[3]) / 2; l = (m[2] + m[4]) / 2; vd = (d[1] + d[3]) / 2; ld = (d[2] + d[4]) / 2
      if (delay == 0) {
        printf "%-34s vorbix %7.1f ms  lefthook %6.1f ms  ratio mean %.2f  median %.2f  (no round trip to count)\n",
          name, v * 1000, l * 1000, v / l, vd / ld
      } else {
        trips = (v - l) * 1000 / (2 * delay); median_trips = (vd - ld) * 1000 / (2 * delay)
        printf "%-34s vorbix %7.1f ms  lefthook %6.1f ms  extra round trips mean %.2f  median %.2f  " \
          "(target at most %d) %s\n", name, v * 1000, l * 1000, trips, median_trips, limit, trips <= limit ? "met" : "OVER"
      }
    }'
    # The refresh of one more commit, started once every earlier one has
    # ended (and the moments after one in which none starts are over),
    # completes within its budget: the cache's time is after the commit.
    lock_free "$repo" || echo "  a refresh child did not end"
    sleep 5.5
    before=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    (cd "$repo" && bash "$work/attest.sh" && VORBIX_API_URL="$url" git commit -q -m "feat: last change") \
      >/dev/null 2>&1
    sleep 0.2
    lock_free "$repo" || echo "  the last refresh child did not end"
    synced=$(sed -n "s/^ *last_synced: *['\"]*\([^'\"]*\).*/\1/p" "$repo/.vorbix/.platform/config.yaml")
    if [[ -n "$synced" && ! "$synced" < "$before" ]]; then
      echo "  the refresh started by the last commit completed at $synced: met"
    else
      echo "  the refresh started by the last commit did not complete (cache of ${synced:-never}): OVER"
    fi
    printf '  reproduce: RUNS=%s bash bench/remote_commit.sh %s\n' "$RUNS" "$delay"
  done
done

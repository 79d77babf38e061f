#!/usr/bin/env bash
# Holds scripts/fuzz to its exit status: 0 after a clean run, 1 after a finding, with one job
# and with several (libFuzzer's fork mode reports differently), and a finding's replay to
# leaving no file behind. A finding is planted with FUZZ_PLANTED_FINDING, which makes every
# input one.
#
#   fuzz/script_test.sh BIN_DIR
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$1
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
failures=0

expect() {
  local want=$1 jobs=$2 got
  shift 2
  env "$@" "$ROOT/scripts/fuzz" --time 3 --jobs "$jobs" --bin "$BIN" --out "$OUT/$jobs-$want" nlua \
    >"$OUT/out" 2>&1
  got=$?
  if ((got != want)); then
    echo "FAIL: jobs $jobs ${*:-clean}: exit $got, expected $want" >&2
    cat "$OUT/out" >&2
    failures=$((failures + 1))
  else
    echo "ok: jobs $jobs ${*:-clean}: exit $got"
  fi
}

for jobs in 1 3; do
  expect 0 "$jobs"
  expect 1 "$jobs" FUZZ_PLANTED_FINDING=1
done

# A finding's replay leaves no file behind: the pbcall target's setup chunk has no name.
mkdir -p "$OUT/tmp"
seed=$(find "$ROOT/fuzz/corpus/pbcall" -type f | head -1)
if TMPDIR=$OUT/tmp FUZZ_PLANTED_FINDING=1 "$BIN/pbcall_fuzz" "$seed" >"$OUT/out" 2>&1; then
  echo "FAIL: the replay of a finding passed" >&2
  failures=$((failures + 1))
elif ! grep -q 'finding: planted finding' "$OUT/out" || [[ -n $(ls -A "$OUT/tmp") ]]; then
  echo "FAIL: the replay of a finding left $(ls -A "$OUT/tmp" | head -1) behind, or found no planted finding" >&2
  cat "$OUT/out" >&2
  failures=$((failures + 1))
else
  echo "ok: a finding's replay leaves no file behind"
fi
((failures == 0))

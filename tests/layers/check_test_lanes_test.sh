#!/usr/bin/env bash
# The lane check names each test whose lane is missing or not one of the two, and nothing else.
set -u
check="$1/tools/check-test-lanes"
failed=0 passed=0
expect() { if "$@"; then passed=$((passed + 1)); else echo "FAILED: $*"; failed=$((failed + 1)); fi; }
lane() { printf '{"name":"RESOURCE_GROUPS","value":[{"requirements":[{".type":"%s","slots":%s}]}]}' "$1" "$2"; }

json="${TMPDIR:-/tmp}/lanes.$$.json"
cat >"$json" <<JSON
{"kind":"ctestInfo","tests":[
 {"name":"computes","properties":[$(lane cpus 1)]},
 {"name":"waits","properties":[{"name":"COST","value":3.0},$(lane waits 1)]},
 {"name":"no lane","properties":[{"name":"LABELS","value":["x"]}]},
 {"name":"two slots","properties":[$(lane cpus 2)]},
 {"name":"gpus","properties":[$(lane gpus 1)]}
]}
JSON
out=$(python3 "$check" --json "$json"); rc=$?
rm -f "$json"
expect test "$rc" = 1
expect grep -qxF "test without a lane: no lane" <<<"$out"
expect grep -qxF "test without a lane: two slots (cpus:2)" <<<"$out"
expect grep -qxF "test without a lane: gpus (gpus:1)" <<<"$out"
expect test "$(grep -c '^test without a lane' <<<"$out")" = 3

echo "$passed passed, $failed failed"
test "$failed" = 0

#!/usr/bin/env bash
# The hook check names every hook the document leaves out, of each kind, and nothing else; the
# tree's own document names every hook of the tree, and leaving one line out of it fails.
set -u
check="$1/tools/check-hooks"
data="$1/tests/layers/hooks"
failed=0 passed=0
expect() { if "$@"; then passed=$((passed + 1)); else echo "FAILED: $*"; failed=$((failed + 1)); fi; }

out=$(python3 "$check" --root "$data" --doc "$data/doc.md"); rc=$?
expect test "$rc" = 1
for line in "unnamed_table (table, lib/hooks.h)" "unnamed_atomic_table (table, lib/hooks.h)" \
            "unnamed_pointer (pointer, lib/hooks.h)" "unnamed_source_set (setter, lib/hooks.h)" \
            "set_unnamed_listener (setter, lib/hooks.h)" "UnnamedThingSet (setter, lib/hooks.h)" \
            "UnnamedTestClock (setter, lib/hooks.h)" "unnamed_install (setter, lib/hooks.h)" \
            "set_unnamed_poll (setter, lib/hooks.h)" "unnamed_handler_register (setter, lib/hooks.h)" \
            "RegisterUnnamedSink (setter, lib/hooks.h)" "unnamed_inline_pointer (pointer, lib/hooks.h)" \
            "unnamed_inline_table (table, lib/hooks.h)" "unnamed_inline_typed (pointer, lib/hooks.h)" \
            "unnamed_services (table, lib/hooks.h)" "unnamed_services_install (setter, lib/hooks.h)"; do
    expect grep -qxF "hook not in doc.md: $line" <<<"$out"
done
expect test "$(grep -c '^hook not in' <<<"$out")" = 16

# The tree as it is passes; without the line that names sim_check_handler_set it fails, naming it.
python3 "$check" --root "$1" >/dev/null; rc=$?
expect test "$rc" = 0
doc="${TMPDIR:-/tmp}/architecture.$$.md"
grep -v '`sim_check_handler_set`' "$1/docs/architecture.md" >"$doc"
out=$(python3 "$check" --root "$1" --doc "$doc"); rc=$?
rm -f "$doc"
expect test "$rc" = 1
expect grep -qF "sim_check_handler_set (setter, sim/sim.h)" <<<"$out"

echo "$passed passed, $failed failed"
test "$failed" = 0

#!/usr/bin/env bash
# The layer check names each upward, sideways, unranked or forbidden pair and fails; a clean
# graph passes.
set -u
# Arguments: the source tree, and optionally the game program and its movie decoder module.
check="$1/tools/check-layers"
data="$1/tests/layers"
failed=0 passed=0
expect() { if "$@"; then passed=$((passed + 1)); else echo "FAILED: $*"; failed=$((failed + 1)); fi; }

out=$(python3 "$check" --edges "$data/upward.txt"); rc=$?
expect test "$rc" = 1
expect grep -qxF "upward: md_engine_core -> md_sim (camera_record_pose(int))" <<<"$out"
expect grep -qxF "sideways: md_pack -> md_engine_span" <<<"$out"
expect grep -qxF "unranked library: md_cockpit_extra (add it to tools/check-layers)" <<<"$out"
expect grep -qxF "forbidden: md_sim -> md_platform" <<<"$out"
expect test "$(grep -c -e '^upward' -e '^sideways' -e '^unranked' -e '^forbidden' <<<"$out")" = 4

grep -v -e "camera_record_pose" -e "md_engine_span" -e "md_cockpit_extra" -e "md_sim md_platform" \
    "$data/upward.txt" >"${TMPDIR:-/tmp}/layers_clean.$$"
python3 "$check" --edges "${TMPDIR:-/tmp}/layers_clean.$$" >/dev/null; rc=$?
rm -f "${TMPDIR:-/tmp}/layers_clean.$$"
expect test "$rc" = 0

# The multiplayer layer, the server and the bot reach the shell's services only through hooks.
out=$(python3 "$check" --edges <(printf 'md_net_transport md_shell\nmd_mdbot md_shell\nmd_mdserver md_platform\n')); rc=$?
expect test "$rc" = 1
expect grep -qxF "forbidden: md_net_transport -> md_shell" <<<"$out"
expect grep -qxF "forbidden: md_mdbot -> md_shell" <<<"$out"
expect grep -qxF "forbidden: md_mdserver -> md_platform" <<<"$out"

# A header of a higher library included by a lower one is a use by name.
out=$(python3 "$check" --sources "$data/tree"); rc=$?
expect test "$rc" = 1
expect grep -qxF "upward: md_engine_core -> md_sim (core/upward.cpp includes sim/sim.h)" <<<"$out"
expect grep -qxF "upward: md_engine_span -> md_engine_core (span/upward.cpp includes core/core.h)" <<<"$out"
# Platform files and a library's subfolders are read too; an outside library's sources are not.
expect grep -qxF "upward: md_platform_base -> md_shell (platform/clock.cpp includes shell/video.h)" <<<"$out"
expect grep -qxF "upward: md_cockpit -> md_frontend (cockpit/inset/view.cpp includes frontend/menu.h)" <<<"$out"
expect test "$(grep -c -e '^upward' -e '^forbidden' <<<"$out")" = 4

# The game itself needs SDL: a program named as SDL-free that is not is reported.
if [ -n "${2:-}" ]; then
    out=$(python3 "$check" --no-sdl "$2"); rc=$?
    expect test "$rc" = 1
    expect grep -q "^$(basename "$2") needs libSDL2" <<<"$out"
fi
# A program named as starting without FFmpeg that needs it is reported.
if [ -n "${3:-}" ]; then
    out=$(python3 "$check" --no-ffmpeg "$3"); rc=$?
    expect test "$rc" = 1
    expect grep -q "^$(basename "$3") needs libavcodec" <<<"$out"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]

#!/usr/bin/env bash
# The host page of a game hosted from the menus behind a home router: the homes topology (IPv4),
# a list service in the internet, the game (in a window on a virtual display inside h1's
# namespace, keys as a person's) hosting a public stand-alone game that takes introductions,
# behind r1 (a NAT that keeps ports), no port mapping: its stop-server page says "reachable
# through introduction only".
# Usage: host_page_test.sh TOOLS_DIR BIN_DIR DATA_DIR LAB_JOIN_PAGE
# LAB_KEEP=DIR keeps the logs and the picture of the page.
. "$(dirname "$0")/lab_common.sh"
DRIVER=$4
id=$("$NETLAB" up homes -4 --owner $$) || { echo "FAIL: homes not made"; exit 1; }
"$NETLAB" exec "$id" inet "$BIN/mdlist" --address udp/198.18.0.1/4000 --ttl 10 >"$work/mdlist.log" 2>&1 &
pids+=($!)
sleep 0.5
mkdir -p "$work/shots"
env -u MURK_DP_LAN -u MURK_DP_HOSTS -u MURK_DP_BIND -u MURK_DP_PORTS -u MURK_UDP_SERVER \
  MURK_PORT_MAPPING=0 LAB_LIST=udp/198.18.0.1/4000 LAB_EXPECT_REACH=introduction LAB_SHOTS="$work/shots" \
  "$NETLAB" exec "$id" h1 "$DRIVER" --gtest_filter='LabHostPage.*' >"$work/driver.log" 2>&1 ||
  bad "the host page: $(grep -v '^\[ \|^$' "$work/driver.log" | tail -30)"
[[ $fail == 0 ]] && echo "host page: all well"
exit $fail

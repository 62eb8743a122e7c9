#!/usr/bin/env bash
# The game's own port mapping: the homes topology (IPv4) with a UPnP IGD / NAT-PMP daemon in r1;
# the game itself (under Xvfb in h1's namespace, a fresh settings folder, MURK_PORT_MAPPING=1)
# hosts from its menus: it logs what the router answered, r1 holds the mapping of its port, a
# player in the internet (mdbot) joins through it, and once the game ended the mapping is gone.
# Usage: game_port_mapping_test.sh TOOLS_DIR BIN_DIR DATA_DIR LAB_JOIN_PAGE
. "$(dirname "$0")/lab_common.sh"
DRIVER=$4
for p in miniupnpd turnserver Xvfb; do
  command -v $p >/dev/null || { echo "FAIL: $p missing: run tools/install-deps"; exit 1; }
done
mkdir -p "$work/cfg"

id=$("$NETLAB" up homes -4 --owner $$) || { echo "FAIL: homes not made"; exit 1; }
source "$(dirname "$0")/router_daemon.sh"
router_daemon

# The game hosts from its menus on h1 (the session layer on every address, the LAN search at its
# default), asking the router for its port.
env -u MURK_DP_LAN -u MURK_DP_HOSTS -u MURK_DP_BIND -u MURK_DP_PORTS -u MURK_UDP_SERVER MURK_PORT_MAPPING=1 \
  MURKDEPTH_DATA="$DATA" LAB_READY="$work/host.ready" LAB_STOP="$work/host.stop" LAB_EXPECT_JOIN=1 \
  LAB_GAME_LOG="$work/game.log" "$NETLAB" exec "$id" h1 "$DRIVER" --gtest_filter='LabHostGame.*' >"$work/driver.log" 2>&1 &
game_pid=$!
pids+=($game_pid)
hosted() { [[ -s $work/host.ready ]] || ! kill -0 "$game_pid" 2>/dev/null; }
wait_for 900 hosted
[[ -s $work/host.ready ]] || { echo "FAIL: the game did not host: $(grep -v '^\[ \|^$' "$work/driver.log" | tail -20)"; exit 1; }
err=$(sed -n 2p "$work/host.ready")
# What the router answered (the mapper's first answer comes within a few seconds).
wait_log "$err" "murkdepth: UDP port [0-9]* \(mapped\|not mapped\)"
answer=$(grep -m1 "murkdepth: UDP port [0-9]* \(mapped\|not mapped\)" "$err")
port=$(sed -n 's/^murkdepth: UDP port \([0-9]*\) mapped by UPnP .*outside 198\.18\.0\.11:\([0-9]*\).*/\1 \2/p' <<<"$answer")
[[ -n $port ]] || bad "the game logged: ${answer:-nothing of the router}"
inside=${port% *}
outside=${port#* }
# Whether r1's chain holds the mapping; nft is asked again while it fails (as it may on a loaded
# machine: once CI found no mapping while the player joined through it).
mapped() {
  local out=""
  for _ in $(seq 10); do
    out=$("$NETLAB" exec "$id" r1 nft list chain inet filter prerouting_miniupnpd 2>/dev/null) && break
    sleep 0.3
  done
  grep -q "198.19.1.2:$inside" <<<"$out"
}
if [[ -n $port ]]; then
  wait_for "$LAB_WAIT_BOUND" mapped
  mapped || bad "r1 holds no mapping to 198.19.1.2:$inside"
  # A player in the internet joins the game's session through the mapping.
  MURK_DP_LAN=1 MURK_DP_HOSTS=198.18.0.11 "$NETLAB" exec "$id" inet "$BIN/mdbot" \
    --dplay-join MURK-DEPTH --name PLAYER --out "$work/player.out" --frames 60 --max-seconds 600 --data "$DATA" \
    --config "$work/cfg" >"$work/player.log" 2>&1 || bad "the player did not join through the mapping: $(tail -3 "$work/player.log")"
fi
touch "$work/host.stop"
wait "$game_pid" || bad "the game hosting: $(grep -v '^\[ \|^$' "$work/driver.log" | tail -20)"
grep -q "murkdepth: UDP port $inside mapping removed" "$work/game.log" || bad "no removal in the game's log: $(grep murkdepth: "$work/game.log" | tail -5)"
[[ -n $port ]] && mapped && bad "the mapping stayed after the game ended"
echo "--- the game's log"
grep "murkdepth:" "$work/game.log"
[[ $fail == 0 ]] && echo "game port mapping: all well"
exit $fail

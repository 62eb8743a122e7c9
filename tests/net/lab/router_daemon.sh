# Sourced by the lab's tests: a UPnP IGD / NAT-PMP daemon in the router r1 of a homes topology,
# its outside address learnt from a STUN server in the internet (it refuses to take a reserved
# one as given). Needs NETLAB, id, work and the pids array of the test; exits the test, saying
# why, when the daemon does not map.
router_daemon() {
  # The STUN server answers from two addresses (the daemon's test of the NAT in front of it asks
  # for an answer from the other one).
  "$NETLAB" exec "$id" inet ip addr add 198.18.0.2/24 dev br0
  : >"$work/turn.conf"
  "$NETLAB" exec "$id" inet turnserver -c "$work/turn.conf" -S -z --no-cli --no-tls --no-dtls -n -L 198.18.0.1 -L 198.18.0.2 \
    --listening-port 3478 --pidfile "$work/turn.pid" --log-file stdout --simple-log >"$work/turn.log" 2>&1 &
  pids+=($!)

  # The daemon's chains (where it looks for them by default, table inet filter): it adds its rules
  # to them; the hooked chains jump to them.
  "$NETLAB" exec "$id" r1 nft -f - <<'NFT'
table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority dstnat; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority srcnat; policy accept; jump postrouting_miniupnpd; }
}
NFT
  cat >"$work/miniupnpd.conf" <<CONF
ext_ifname=wan
listening_ip=lan
port=5000
enable_upnp=yes
enable_natpmp=yes
secure_mode=yes
ext_perform_stun=yes
ext_stun_host=198.18.0.1
ext_stun_port=3478
allow 1024-65535 198.19.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  # The STUN server answers on both addresses before the daemon asks it.
  stun_up() { (( $("$NETLAB" exec "$id" inet ss -Huln 'sport = :3478' 2>/dev/null | grep -c .) >= 2 )); }
  wait_for "$LAB_WAIT_BOUND" stun_up || { echo "FAIL: the STUN server did not start: $(tail -5 "$work/turn.log")"; exit 1; }
  "$NETLAB" exec "$id" r1 miniupnpd -d -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" >"$work/miniupnpd.log" 2>&1 &
  pids+=($!)
  wait_log "$work/miniupnpd.log" "Listening for NAT-PMP"
  grep -q "Port forwarding is now enabled" "$work/miniupnpd.log" ||
    { echo "FAIL: the router's daemon does not map: $(grep -v table_cb "$work/miniupnpd.log" | tail -5)"; exit 1; }
}

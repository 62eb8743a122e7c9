# Sourced by the lab tests: waits for a state, never for a length of time. LAB_WAIT_BOUND (default
# 180 s) is how long a state may take on a loaded machine; only a failure waits it out.
LAB_WAIT_BOUND=${LAB_WAIT_BOUND:-180}
# wait_for SECONDS COMMAND...: runs the command until it succeeds; false once SECONDS passed.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  while :; do
    "$@" && return 0
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
# wait_log LOG PATTERN: the pattern (grep's) is in the log within LAB_WAIT_BOUND.
wait_log() { wait_for "$LAB_WAIT_BOUND" grep -q -- "$2" "$1" 2>/dev/null; }
# stop_children [-SIGNAL] PID...: signals (TERM by default) those of the pids that are still this
# shell's running children. One that ended was reaped by the shell already, and its pid may be
# another program's by now: on a busy machine pids come round again within minutes.
stop_children() {
  local sig=-TERM p live
  if [[ ${1:-} == -* ]]; then sig=$1; shift; fi
  live=" $(jobs -rp | tr '\n' ' ') "
  for p in "$@"; do [[ $live == *" $p "* ]] && kill "$sig" "$p" 2>/dev/null; done
  return 0
}

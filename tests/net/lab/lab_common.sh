# Sourced by the lab tests with their arguments TOOLS_DIR [BIN_DIR DATA_DIR]: NETLAB, BIN and DATA,
# bad() to note a failure (fail=1), a work folder, the waits of lab_wait.sh, and at exit a cleanup
# that stops the programs in pids, keeps the work folder where LAB_KEEP says, and takes the lab in
# id down.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lab_wait.sh"
NETLAB=$1/netlab
BIN=${2:-}
DATA=${3:-}
fail=0
bad() { echo "FAIL: $*"; fail=1; }
"$NETLAB" check >/dev/null || exit 1
work=$(mktemp -d)
id=""
pids=()
cleanup() {
  stop_children "${pids[@]}"
  wait 2>/dev/null
  [[ -n ${LAB_KEEP:-} ]] && cp -r "$work" "$LAB_KEEP"
  [[ -n $id ]] && "$NETLAB" down "$id"
  rm -rf "$work"
}
trap cleanup EXIT

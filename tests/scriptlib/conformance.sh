#!/bin/bash
# conformance.sh HOST LIBRARY SUITE: runs the SRFI-64 suite by native Guile in an empty folder and
# through the Orvexlib test host from a freshly made container; both must pass every test and
# agree on every count (pass fail xpass xfail skip).
set -u
host=$1 lib=$2 suite=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/native" "$work/orvex"

(cd "$work/native" && guile-3.0 --no-auto-compile -c \
  "(load \"$suite\") (display \"counts \") (write conformance-counts) (newline)") > "$work/native.out" 2> "$work/native.err"
native=$(sed -n 's/^counts //p' "$work/native.out")

# The suite goes into the container through the scripts' own ports (bytes unchanged), and the
# host loads it from there.
cp "$host" "$work/orvex/host.bin"
cat > "$work/commands" <<CMDS
init
eval (define conformance-source (call-with-input-file "$suite" read-string))
create $work/orvex/app.bin
eval (begin (call-with-output-file "/conformance.scm" (lambda (p) (display conformance-source p))) 1)
load /conformance.scm
eval (object->string conformance-counts)
CMDS
(cd "$work/orvex" && ./host.bin "$lib" "$work/commands") > "$work/orvex.out" 2> "$work/orvex.err"
hosted=$(tail -n 1 "$work/orvex.out")

echo "native guile: $native"
echo "orvexlib:     $hosted"
fail() { echo "FAIL: $*"; echo "--- native stderr"; cat "$work/native.err"; echo "--- host output"; cat "$work/orvex.out"; echo "--- host stderr"; cat "$work/orvex.err"; exit 1; }
[[ $native =~ ^\(([0-9]+)\ 0\ 0\ 0\ 0\)$ ]] || fail "native guile did not pass every test"
[[ ${BASH_REMATCH[1]} -gt 0 ]] || fail "no test ran"
[[ $hosted == "1 $native" ]] || fail "the counts differ"
echo "PASS"

#!/usr/bin/env bash
# scripts/demo when a server already serves the sample root: one started by an earlier run of
# the script, or one started by hand on the same root. Either way the script opens Quvaro on it
# (here a stand-in that notes it was run), starts no server of its own and leaves the running
# server, its log and the users file alone.
# Usage: tests/netns-run tests/scripts/demo_script_test.sh SK2SERVER
set -euo pipefail
server_bin=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Waits until File holds Text, for at most ten seconds.
wait_for_text() {
    for _ in $(seq 1 100); do
        grep -q "$2" "$1" 2> /dev/null && return 0
        sleep 0.1
    done
    fail "no \"$2\" in $1: $(cat "$1" 2> /dev/null)"
}

export XDG_DATA_HOME=$work/data
export SK2SERVER=$server_bin
data=$XDG_DATA_HOME/quvaro-demo
root=$data/root
# An empty alias folder stands for the sample: the script makes the sample only when it is
# missing, and making it takes a while.
mkdir -p "$root/Demo"

# The stand-in for Quvaro: notes each start in its own file, and, when asked, waits until it is
# told to close.
cat > "$work/quvaro" << 'APP'
#!/usr/bin/env bash
echo "started" >> "$STAND_IN_LOG"
if [ -n "${STAND_IN_HOLD:-}" ]; then
    while [ ! -e "$STAND_IN_HOLD" ]; do sleep 0.1; done
fi
APP
chmod +x "$work/quvaro"
export QUVARO_APP=$work/quvaro

run_demo() {
    (cd "$work" && "$repo/scripts/demo") > "$work/demo.out" 2>&1
}

# A server started by an earlier run of the script: its Quvaro is still open.
STAND_IN_LOG=$work/first.log STAND_IN_HOLD=$work/close-first \
    "$repo/scripts/demo" > "$work/first.out" 2>&1 &
pids+=($!)
first=$!
wait_for_text "$work/first.log" started
users_before=$(cat "$data/users")
STAND_IN_LOG=$work/second.log run_demo || fail "second run: $(cat "$work/demo.out")"
grep -q started "$work/second.log" || fail "the second run opened no Quvaro"
[ "$(cat "$data/users")" = "$users_before" ] || fail "the second run rewrote the users file"
touch "$work/close-first"
wait "$first" || fail "the first run failed: $(cat "$work/first.out")"
pids=()

# A server started by hand on the same root, after the script's own server stopped.
rm -f "$data/users"
"$server_bin" --root "$root" --no-login --listen 127.0.0.1 2> "$work/by-hand.log" &
pids+=($!)
by_hand=$!
wait_for_text "$work/by-hand.log" serving
STAND_IN_LOG=$work/third.log run_demo || fail "run beside a server started by hand: $(cat "$work/demo.out")"
grep -q started "$work/third.log" || fail "no Quvaro opened beside a server started by hand"
kill -0 "$by_hand" 2> /dev/null || fail "the server started by hand stopped"
[ ! -e "$data/users" ] || fail "the run beside a server started by hand wrote a users file"
echo "PASS"

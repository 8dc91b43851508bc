# Sourced by the measuring scripts (scripts/measure-*): each run keeps everything it makes in
# a private temporary folder and ends with nothing of it left, whatever happens (a figure
# refused, a benchmark that crashes, Ctrl-C).
#
#   measure_begin NAME   makes the folder ($measure_work) and points TMPDIR at it, so that the
#                        benchmark's server folders, tests/netns-run's folders and Qt's runtime
#                        folder are made there; sets the traps
#   measure_at_end CMD   runs CMD (a string, evaluated) first at the end: stopping a server that
#                        a script started itself, such as a PostgreSQL cluster
#
# At the end every process still running on the folder (its command line names it: a server
# that a benchmark started, left behind by a benchmark that crashed or was killed) is asked to
# stop, killed if it does not within 10 seconds, and the folder is removed. The script's exit
# status is kept.

measure_hooks=()

measure_begin() {
    measure_work=$(mktemp -d "${TMPDIR:-/tmp}/quvaro-$1-XXXXXX")
    # Others (PostgreSQL runs as its own user when this runs as root) may need to look inside.
    chmod 755 "$measure_work"
    export TMPDIR=$measure_work
    trap measure_end EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}

measure_at_end() {
    measure_hooks+=("$1")
}

# The processes other than this script whose command line names Folder.
measure_processes_on() {
    pgrep -f -- "$1" | grep -vx -e "$$" -e "${BASHPID:-$$}" || true
}

measure_end() {
    local status=$? hook pids
    trap - EXIT INT TERM HUP
    # A function that failed may leave its own IFS in force.
    IFS=$' \t\n'
    for hook in "${measure_hooks[@]}"; do
        eval "$hook" > /dev/null 2>&1 || true
    done
    if [ -n "${measure_work:-}" ] && [ -d "$measure_work" ]; then
        pids=$(measure_processes_on "$measure_work")
        if [ -n "$pids" ]; then
            echo "$(basename "$0"): stopping what is still running on $measure_work:" \
                $pids >&2
            kill -TERM $pids 2> /dev/null || true
            for _ in $(seq 1 100); do
                pids=$(measure_processes_on "$measure_work")
                [ -n "$pids" ] || break
                sleep 0.1
            done
            [ -z "$pids" ] || kill -KILL $pids 2> /dev/null || true
        fi
        rm -rf "$measure_work"
    fi
    exit "$status"
}

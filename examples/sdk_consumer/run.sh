#!/usr/bin/env bash
# run.sh AGENT RELAY CONSUMER
#
# Runs the consumer against programs of the product started here: the agent AGENT (files and
# terminals only, in a home of its own, on a port it found free) and the relay RELAY (on loopback,
# checking relay tokens). Both are stopped at the end; the consumer's exit status is the script's
# (124 when it took longer than five minutes).
set -euo pipefail

agent=$1 relay=$2 consumer=$3
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Waits until file holds a line that matches the pattern, for 30 s at most, or until the process
# that writes it has ended; fails then, showing what it wrote.
wait_for() {
    local file=$1 pattern=$2 pid=$3
    for _ in $(seq 300); do
        grep -qE "$pattern" "$file" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "run.sh: no \"$pattern\" from $file:" >&2
    cat "$file" >&2
    return 1
}

echo "a key of twenty-four bytes" >"$work/token.key"
"$relay" --listen 127.0.0.1:0 --token-key "$work/token.key" >"$work/relay.out" 2>&1 &
pids+=($!)
wait_for "$work/relay.out" 'listening on ws://127\.0\.0\.1:[0-9]+' "${pids[-1]}"
relay_url=$(grep -oE 'ws://127\.0\.0\.1:[0-9]+' "$work/relay.out" | head -n 1)

# A port the agent may take (with the next one, its media port): tried until one was free.
mkdir "$work/home"
for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    env -u DISPLAY HOME="$work/home" "$agent" --port "$port" >"$work/agent.out" 2>&1 &
    pid=$!
    if wait_for "$work/agent.out" 'Press Ctrl\+C to stop' "$pid" 2>/dev/null; then
        pids+=("$pid")
        break
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if ((attempt == 8)); then
        cat "$work/agent.out" >&2
        exit 1
    fi
done
# The pairing code: the 32 hexadecimal digits of the agent's report (the fingerprint has 64).
code=$(grep -oE '\b[0-9a-f]{32}\b' "$work/agent.out" | head -n 1)

# Every step is bounded on its own; this bounds them all, for a consumer that hangs regardless.
timeout 300 "$consumer" 127.0.0.1 "$port" "$code" "$relay_url/relay/$(printf 'a%.0s' {1..64})"

#!/usr/bin/env bash
# Load test of the crew comms server, inside a private network namespace.
#   benchmarks/comms/bench.sh [SECONDS_PER_RUN]
#
# 1. /state with wrk, 50 connections, beside nginx serving a file of the same
#    size with "Connection: close" (one worker, like our one server thread),
#    three rounds each taking turns; prints every round and the ratio of the
#    medians (target: at least 1.0).
# 2. 100 simulated phones polling /state every 800 ms, as the page does:
#    latency percentiles alone, beside a client that connects and sends
#    nothing, beside one that trickles a byte every 0.7 s (target: p99 at
#    most 50 ms with either), and beside five tricklers.
# 3. The phones' full mix (/state every 800 ms and /messages every 700 ms),
#    alone and beside each bad client, and the trickler again with the
#    request deadline switched off (a slow client costs only its own
#    connection, deadline or not).
# Not run by CI. Installs wrk and nginx from Debian when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-10}"

if [ -z "${VEXORA_BENCH_IN_NETNS:-}" ]; then
    missing=()
    for p in wrk nginx curl; do
        dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        sudo_cmd=()
        [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
        # Debian's nginx package starts its own server on port 80 unless service
        # starts are refused; the benchmark runs its own inside the namespace.
        policy=/usr/sbin/policy-rc.d
        added_policy=
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" > /dev/null
            "${sudo_cmd[@]}" chmod +x "$policy"
            added_policy=1
        fi
        echo "bench: installing ${missing[*]}"
        "${sudo_cmd[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
        [ -z "$added_policy" ] || "${sudo_cmd[@]}" rm -f "$policy"
    fi

    scripts/build.sh --target VexoraCommsServe -DVEXORA_BENCHMARKS=ON
    VEXORA_BENCH_IN_NETNS=1 exec scripts/netns.sh "$0" "$@"
fi

#==============================================================================
# From here on: inside the namespace.
serve="${VEXORA_BUILD_DIR:-build}/benchmarks/VexoraCommsServe"
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

start_server() { # PORT DEADLINE_MS
    "$serve" "$1" "$2" > "$work/serve-$1.log" &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q listening "$work/serve-$1.log" 2> /dev/null && return 0
        sleep 0.05
    done
    echo "bench: server on port $1 did not start" >&2
    exit 1
}

ours=18765
nginx_port=18080
start_server "$ours" 3000

# The same bytes as our /state answer, as a static file.
mkdir -p "$work/www" "$work/logs"
curl --silent --noproxy '*' "http://127.0.0.1:$ours/state" > "$work/www/state"
chmod -R a+rX "$work/www"
cat > "$work/nginx.conf" << EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    default_type application/json;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
        location / { add_header Cache-Control no-cache; }
    }
}
EOF
nginx -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do
    curl --silent --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/state" && break
    sleep 0.05
done

echo "== /state, wrk, 1 thread, 50 connections, ${seconds} s each, three rounds taking turns; body $(wc -c < "$work/www/state") bytes"
run_wrk() { # NAME URL ROUND
    wrk -t1 -c50 -d"${seconds}s" --latency "$2" > "$work/wrk.txt" 2>&1 || true
    local rps p50 p99 errors
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
    p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
    p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
    errors=$(grep -E "Socket errors|Non-2xx" "$work/wrk.txt" | tr -s ' ' | tr '\n' ';' || true)
    printf '%-24s round %s %10s req/s   p50 %8s   p99 %8s   %s\n' "$1" "$3" "$rps" "$p50" "$p99" "$errors"
    echo "$rps" >> "$work/rps-$1"
}
# The machine may be busy with other work: taking turns and comparing the
# medians keeps a passing load from favouring one side.
for round in 1 2 3; do
    run_wrk "VexoraCueHttp" "http://127.0.0.1:$ours/state" "$round"
    run_wrk "nginx (1 worker)" "http://127.0.0.1:$nginx_port/state" "$round"
done
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
awk -v a="$(median "$work/rps-VexoraCueHttp")" -v b="$(median "$work/rps-nginx (1 worker)")" \
    'BEGIN { r = a / b; printf "median req/s: VexoraCueHttp %.0f, nginx %.0f; ratio %.2f  [target >= 1.0: %s]\n", a, b, r, (r >= 1.0 ? "met" : "MISSED") }'

phone_seconds=$((seconds * 2))
phones() { python3 benchmarks/comms/phones.py "$ours" --seconds "$phone_seconds" "$@"; }

echo
echo "== 100 phones polling /state every 800 ms, ${phone_seconds} s each"
phones --polls state --extra none --label "phones alone"
phones --polls state --extra silent --target-p99 50 --label "+ silent client"
phones --polls state --extra trickle --target-p99 50 --label "+ trickling client"
phones --polls state --extra trickle --bad 5 --label "+ five trickling clients"

echo
echo "== 100 phones: /state every 800 ms and /messages every 700 ms, ${phone_seconds} s each"
phones --extra none --label "phones alone"
phones --extra silent --target-p99 50 --label "+ silent client"
phones --extra trickle --target-p99 50 --label "+ trickler (3 s deadline)"

# The same trickler against a server whose request deadline is effectively off.
start_server 18766 3600000
python3 benchmarks/comms/phones.py 18766 --seconds "$phone_seconds" --extra trickle --target-p99 50 --label "+ trickler (no deadline)"

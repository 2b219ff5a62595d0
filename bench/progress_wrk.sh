#!/usr/bin/env bash
# Throughput of GET "/progress" from a second process (wrk on loopback, 5 s, 4 connections)
# while an event stream is open, next to the same wrk run against `python3 -m http.server`
# serving a small file. Usage: bench/progress_wrk.sh [build/klipsor]
set -euo pipefail
PROGRAM=${1:-build/klipsor}
TMP=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$TMP"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

P1=$(port)
KL_PORT=$P1 KL_LOG="$TMP/bench.log" PATH="$TMP/none" FFMPEG_BIN=/usr/bin/ffmpeg FFPROBE_BIN=/usr/bin/ffprobe "$PROGRAM" >/dev/null 2>&1 &
wait_port "$P1"
curl -sN "http://127.0.0.1:$P1/events" >/dev/null &   # an open stream (no job yet: it never ends)
sleep 0.5
echo "== klipsor GET /progress ($(curl -s "http://127.0.0.1:$P1/progress" | wc -c) bytes) with a stream open"
wrk -t2 -c4 -d5s "http://127.0.0.1:$P1/progress" | grep -E 'Requests/sec|Latency'

P2=$(port)
head -c 560 /dev/zero | tr '\0' 'x' > "$TMP/small.json"
python3 -m http.server "$P2" --bind 127.0.0.1 --directory "$TMP" >/dev/null 2>&1 &
wait_port "$P2"
echo "== python3 -m http.server GET /small.json (560 bytes)"
wrk -t2 -c4 -d5s "http://127.0.0.1:$P2/small.json" | grep -E 'Requests/sec|Latency'

#!/usr/bin/env bash
# Outage benchmark: one file served by nginx on loopback at OUTAGE_RATE per connection
# (limit_rate), fetched by wendaro-dev (the engine with the manager's options) and by
# `aria2c -x16 -s16` in turn (as it comes, then told to retry for ever). OUTAGE_AT seconds into each download nginx is stopped, which
# closes every connection at once; OUTAGE_SECS later it starts again on the same port. The
# figures: each tool's wall time, the seconds from nginx's return to the download's end, and
# whether the file's SHA-256 is the source's. A download that is not done OUTAGE_LIMIT seconds
# after the return is stopped and counted as stalled.
# Options: OUTAGE_MIB (256), OUTAGE_RATE (2m), OUTAGE_AT (4), OUTAGE_SECS (10), OUTAGE_LIMIT
# (120), WENDARO_BUILD_DIR (build), CMAKE_BUILD_TYPE. Everything stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build}
mib=${OUTAGE_MIB:-256}
rate=${OUTAGE_RATE:-2m}
at=${OUTAGE_AT:-4}
down=${OUTAGE_SECS:-10}
limit=${OUTAGE_LIMIT:-120}

source bench/nginx.sh
find_nginx
command -v aria2c >/dev/null 2>&1 || bash scripts/install-deps.sh bench-peers

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DWENDARO_TESTS=ON >/dev/null
cmake --build "$build_dir" -j4 --target wendaro-dev >/dev/null

work=$(mktemp -d /tmp/wendaro-outage.XXXXXX)
tool_pid=""
trap 'stop_nginx; [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/www" "$work/out"
head -c $(( mib << 20 )) /dev/urandom > "$work/www/f.bin"
chmod -R a+rX "$work"
want=$(sha256sum "$work/www/f.bin" | cut -d' ' -f1)
port=$(free_port)
write_nginx_conf "$work/nginx" 2 crit <<EOF
  sendfile on; sendfile_max_chunk 64k;
  server { listen 127.0.0.1:$port reuseport; root $work/www; limit_rate $rate; }
EOF

# One round: NAME, the file it writes, then the tool's command line; prints "NAME exit=N|stalled
# wall=S after_return=S sha=ok|bad|missing".
round() {
    local name=$1 out=$2
    shift 2
    rm -rf "$work/out" && mkdir -p "$work/out"
    start_nginx "$work/nginx" "http://127.0.0.1:$port/f.bin"
    local t0 t_back t_end
    t0=$(date +%s.%N)
    "$@" >"$work/$name.log" 2>&1 &
    tool_pid=$!
    sleep "$at"
    stop_nginx
    sleep "$down"
    start_nginx "$work/nginx" "http://127.0.0.1:$port/f.bin"
    t_back=$(date +%s.%N)
    local waited=0
    while kill -0 "$tool_pid" 2>/dev/null && [ "$waited" -lt $(( limit * 10 )) ]; do sleep 0.1; waited=$(( waited + 1 )); done
    local status=stalled rc=0
    if kill -0 "$tool_pid" 2>/dev/null; then
        kill "$tool_pid" 2>/dev/null || true
        wait "$tool_pid" 2>/dev/null || true
    else
        wait "$tool_pid" 2>/dev/null || rc=$?
        status="exit=$rc"
    fi
    tool_pid=""
    t_end=$(date +%s.%N)
    stop_nginx
    local sha=missing
    [ -f "$out" ] && { [ "$(sha256sum "$out" | cut -d' ' -f1)" = "$want" ] && sha=ok || sha=bad; }
    printf '%-9s %s wall=%.1fs after_return=%.1fs sha=%s\n' "$name" "$status" \
        "$(echo "$t_end - $t0" | bc)" "$(echo "$t_end - $t_back" | bc)" "$sha"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $mib MiB at $rate per connection, nginx down for ${down}s from ${at}s"
url="http://127.0.0.1:$port/f.bin"
round wendaro "$work/out/f.bin" "$build_dir/tools/wendaro-dev/wendaro-dev" download "$url" --dir "$work/out" --networks system
# aria2c as it comes, and told to retry for ever a second apart (it gives up after 5 tries by default).
round aria2c "$work/out/f.bin" aria2c -q -x16 -s16 -k1M --file-allocation=none -d "$work/out" -o f.bin "$url"
round aria2c-r "$work/out/f.bin" aria2c -q -x16 -s16 -k1M --file-allocation=none --max-tries=0 --retry-wait=1 \
    -d "$work/out" -o f.bin "$url"

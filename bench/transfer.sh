#!/usr/bin/env bash
# Single-network transfer benchmark against real peers, all in one run on loopback: nginx
# (installed quietly when missing) serves generated files from a tmpfs, on one server block
# without limits and one that caps every connection with limit_rate. The same file is fetched
# by `wendaro-dev download`, by aria2c -x16 -s16 -k1M --file-allocation=none and by curl; every
# result is checked against the source's SHA-256, and one table gives wall time, throughput,
# CPU seconds (user + sys) per GiB and peak RSS, with the Wendaro / aria2c ratios.
#
# Scenarios:
#   open    TRANSFER_OPEN_MIB (2048) MiB unthrottled, into the tmpfs.
#   capped  TRANSFER_CAPPED_MIB (1024) MiB from the server block capped at TRANSFER_CAP (2m) per
#           connection. curl, one connection, fetches only its first TRANSFER_CURL_CAPPED_MIB
#           (32) MiB there, checked against the SHA-256 of that prefix.
# Options: TRANSFER_SCENARIOS ("open capped"), TRANSFER_CONNECTIONS (32, Wendaro's
# --connections), TRANSFER_WENDARO_ARGS (more arguments for `wendaro-dev download`, such as
# "--threads 4"), TRANSFER_RUNS (1; with more, each tool runs that often in turn and the table
# shows the run of median wall time), TRANSFER_TIMEOUT (300 s per tool run),
# WENDARO_BUILD_DIR, CMAKE_BUILD_TYPE.
# Everything stays on 127.0.0.1; nginx is stopped and the tmpfs unmounted on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${WENDARO_BUILD_DIR:-build}
open_mib=${TRANSFER_OPEN_MIB:-2048}
capped_mib=${TRANSFER_CAPPED_MIB:-1024}
curl_capped_mib=${TRANSFER_CURL_CAPPED_MIB:-32}
cap=${TRANSFER_CAP:-2m}
connections=${TRANSFER_CONNECTIONS:-32}
run_timeout=${TRANSFER_TIMEOUT:-300}
scenarios=${TRANSFER_SCENARIOS:-open capped}
runs=${TRANSFER_RUNS:-1}
read -r -a wendaro_args <<<"${TRANSFER_WENDARO_ARGS:-}"

need() { command -v "$1" >/dev/null 2>&1; }
source "$root/bench/nginx.sh"
find_nginx
for tool in aria2c curl python3 sha256sum; do
    need "$tool" || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DWENDARO_TESTS=ON >/dev/null
cmake --build "$build_dir" --target wendaro-dev >/dev/null
wendaro_dev=$root/$build_dir/tools/wendaro-dev/wendaro-dev

# Work area: a tmpfs of our own when root, else a folder in /dev/shm.
source "$root/bench/work_area.sh"
cleanup() {
    stop_nginx
    close_work_area
}
trap cleanup EXIT
trap 'exit 130' INT TERM

open_work_area transfer $(( open_mib * 2 + capped_mib * 2 + 512 ))
mkdir -p "$work/www" "$work/out"
chmod 0755 "$work/www"

# Random content, made fast: AES-CTR keystream from openssl when present, else urandom.
make_file() {  # path MiB
    if need openssl; then
        head -c $(( $2 * 1048576 )) < <(openssl enc -aes-128-ctr -nosalt -pass pass:"$RANDOM$RANDOM" \
            -pbkdf2 -in /dev/zero 2>/dev/null) > "$1"
    else
        head -c $(( $2 * 1048576 )) /dev/urandom > "$1"
    fi
    chmod 0644 "$1"
}

open_port=$(free_port)
capped_port=$(free_port)
while [ "$capped_port" = "$open_port" ]; do capped_port=$(free_port); done

write_nginx_conf "$work/nginx" 4 warn <<EOF
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    keepalive_timeout 60s;
    server {
        listen 127.0.0.1:$open_port;
        root $work/www;
    }
    server {
        listen 127.0.0.1:$capped_port;
        root $work/www;
        limit_rate $cap;
    }
EOF
start_nginx "$work/nginx" "http://127.0.0.1:$open_port/"

# Runs a command with a time-out and prints "wall_s cpu_s maxrss_kib exit_code" from wait4.
measure() { python3 "$root/bench/measure.py" "$run_timeout" "$@"; }

# Figures from a loaded machine are not comparable with quiet ones: say what this one was doing.
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start, kernel $(uname -r)"

results=()  # "scenario tool MiB wall cpu rss ok"
run_tool() {  # scenario tool mib expected_sha output_file command...
    local scenario=$1 tool=$2 mib=$3 expected=$4 output=$5
    shift 5
    rm -rf "$work/out" && mkdir -p "$work/out"
    local figures
    figures=$(measure "$@")
    local wall cpu rss code got ok
    read -r wall cpu rss code <<<"$figures"
    got=""
    [ -f "$output" ] && got=$(sha256sum "$output" | cut -d' ' -f1)
    if [ "$code" -eq 0 ] && [ "$got" = "$expected" ]; then ok=ok; else ok="FAILED(exit=$code)"; fi
    results+=("$scenario $tool $mib $wall $cpu $rss $ok")
    printf '%-7s %-8s done in %7.2f s: %s\n' "$scenario" "$tool" "$wall" "$ok" >&2
    rm -rf "$work/out" && mkdir -p "$work/out"
}

run_scenario() {  # scenario port file mib [curl_mib]
    local scenario=$1 port=$2 file=$3 mib=$4 curl_mib=${5:-$4}
    local sha
    sha=$(sha256sum "$work/www/$file" | cut -d' ' -f1)
    for _ in $(seq 1 "$runs"); do run_once "$@"; done
}

run_once() {  # scenario port file mib [curl_mib]
    local scenario=$1 port=$2 file=$3 mib=$4 curl_mib=${5:-$4}
    local url="http://127.0.0.1:$port/$file"
    local curl_sha
    run_tool "$scenario" wendaro "$mib" "$sha" "$work/out/$file" \
        "$wendaro_dev" download "$url" --dir "$work/out" --name "$file" --networks system --connections "$connections" \
        ${wendaro_args[@]+"${wendaro_args[@]}"}
    run_tool "$scenario" aria2c "$mib" "$sha" "$work/out/$file" \
        aria2c -x16 -s16 -k1M --file-allocation=none -q --allow-overwrite=true --auto-file-renaming=false \
        --max-tries=1 -d "$work/out" -o "$file" "$url"
    if [ "$curl_mib" = "$mib" ]; then
        curl_sha=$sha
        run_tool "$scenario" curl "$mib" "$curl_sha" "$work/out/$file" curl -s -f -o "$work/out/$file" "$url"
    else
        curl_sha=$(head -c $(( curl_mib * 1048576 )) "$work/www/$file" | sha256sum | cut -d' ' -f1)
        run_tool "$scenario" curl "$curl_mib" "$curl_sha" "$work/out/$file" \
            curl -s -f -r "0-$(( curl_mib * 1048576 - 1 ))" -o "$work/out/$file" "$url"
    fi
}

for scenario in $scenarios; do
    case $scenario in
        open)
            make_file "$work/www/open.bin" "$open_mib"
            run_scenario open "$open_port" open.bin "$open_mib"
            rm -f "$work/www/open.bin"
            ;;
        capped)
            make_file "$work/www/capped.bin" "$capped_mib"
            run_scenario capped "$capped_port" capped.bin "$capped_mib" "$curl_capped_mib"
            rm -f "$work/www/capped.bin"
            ;;
        *) echo "unknown scenario $scenario" >&2; exit 2 ;;
    esac
done

python3 - "$cap" "$connections" "${results[@]}" <<'PY'
import sys
cap_text, connections = sys.argv[1], int(sys.argv[2])
units = {"k": 1024, "m": 1048576, "g": 1073741824}
cap = int(cap_text[:-1]) * units[cap_text[-1].lower()] if cap_text[-1].lower() in units else int(cap_text)
rows = [r.split() for r in sys.argv[3:]]
print(f"{'scenario':8} {'tool':8} {'MiB':>6} {'wall s':>8} {'MB/s':>9} {'CPU s/GiB':>10} {'peak MiB':>9}  check")
fig = {}
groups = {}
for r in rows:
    groups.setdefault((r[0], r[1]), []).append(r)
shown = []
for key, runs in groups.items():
    runs.sort(key=lambda r: float(r[3]))
    median = runs[(len(runs) - 1) // 2]
    bad = [r for r in runs if r[6] != "ok"]
    shown.append(median[:6] + [bad[0][6] if bad else "ok"])
for scenario, tool, mib, wall, cpu, rss, ok in shown:
    mib, wall, cpu, rss = int(mib), float(wall), float(cpu), int(rss)
    mbps = mib * 1048576 / wall / 1e6 if wall > 0 else 0.0
    cpu_gib = cpu / (mib / 1024) if mib else 0.0
    fig[(scenario, tool)] = (mbps, cpu_gib, rss / 1024, ok)
    print(f"{scenario:8} {tool:8} {mib:6d} {wall:8.2f} {mbps:9.1f} {cpu_gib:10.3f} {rss / 1024:9.1f}  {ok}")
print()
for scenario in sorted({s for s, _ in fig}):
    w, a = fig.get((scenario, "wendaro")), fig.get((scenario, "aria2c"))
    if not w or not a:
        continue
    line = (f"{scenario}: wendaro/aria2c throughput {w[0] / a[0]:.2f}x, CPU per GiB {w[1] / a[1]:.2f}x, "
            f"peak memory {w[2] / a[2]:.2f}x")
    if scenario == "capped":
        goal = 0.9 * cap * connections / 1e6
        line += f"; wendaro {w[0]:.1f} MB/s against 0.9 x cap x {connections} = {goal:.1f} MB/s"
    print(line)
failed = [r for r in rows if r[6] != "ok"]
sys.exit(1 if failed else 0)
PY

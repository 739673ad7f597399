#!/usr/bin/env bash
# Bodies without a length, from a real nginx on loopback, fetched by `wendaro-dev download` and
# by curl in the same run: a chunked body and a body ended by the server's close (nginx's
# sub_filter, whose pattern never occurs, takes the length away).
# Such a body goes over one connection; the table gives wall time, MB/s and CPU seconds (user +
# system) per tool, every result checked against the file's SHA-256.
# Options: UNSIZED_CHUNKED_MIB (1024), UNSIZED_CLOSE_MIB (64), UNSIZED_RUNS (3; the table shows
# each tool's run of median wall time), WENDARO_BUILD_DIR (build), CMAKE_BUILD_TYPE.
# Everything stays on 127.0.0.1; nginx is stopped and the work folder removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${WENDARO_BUILD_DIR:-build}
chunked_mib=${UNSIZED_CHUNKED_MIB:-1024}
close_mib=${UNSIZED_CLOSE_MIB:-64}
runs=${UNSIZED_RUNS:-3}

for tool in nginx curl openssl python3 sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
        { echo "$tool is missing (scripts/packages/test.txt and bench.txt list it)" >&2; exit 1; }
done
source bench/nginx.sh
find_nginx
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build_dir" --target wendaro-dev -j4 >/dev/null
wendaro_dev=$root/$build_dir/tools/wendaro-dev/wendaro-dev

work=$(mktemp -d /tmp/wendaro-unsized.XXXXXX)
cleanup() {
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 0755 "$work"
mkdir -p "$work/www" "$work/out"
chmod 0755 "$work/www"

make_file() {  # path MiB
    head -c $(( $2 * 1048576 )) < <(openssl enc -aes-128-ctr -nosalt -pass pass:"$RANDOM$RANDOM" \
        -pbkdf2 -in /dev/zero 2>/dev/null) > "$1"
    chmod 0644 "$1"
}
make_file "$work/www/chunked.bin" "$chunked_mib"
make_file "$work/www/close.bin" "$close_mib"

port=$(free_port)
write_nginx_conf "$work/nginx" 1 warn <<EOF
    server {
        listen 127.0.0.1:$port;
        root $work/www;
        sub_filter_types *;
        sub_filter 'zq#never#qz' 'zq#never#qz';
        location = /close.bin { chunked_transfer_encoding off; }
    }
EOF
start_nginx "$work/nginx" "http://127.0.0.1:$port/"

results=()
run_tool() {  # case tool sha file command...
    local case=$1 tool=$2 sha=$3 file=$4
    shift 4
    rm -f "$file" "$file".wendaro*
    local t0 t1 times
    t0=$(date +%s.%N)
    /usr/bin/time -o "$work/time" -f "%U %S" "$@" >/dev/null 2>&1 || true
    times=$(tail -1 "$work/time")
    t1=$(date +%s.%N)
    local check=bad
    [ -f "$file" ] && [ "$(sha256sum "$file" | cut -d' ' -f1)" = "$sha" ] && check=ok
    results+=("$case $tool $(python3 -c "print(f'{$t1-$t0:.3f}')") $times $check")
    rm -f "$file"
}

for case in chunked close; do
    file=$case.bin
    url="http://127.0.0.1:$port/$file"
    sha=$(sha256sum "$work/www/$file" | cut -d' ' -f1)
    head=$(curl -s -D - -o /dev/null "$url" | tr -d '\r' | grep -iE '^(http/|content-length|transfer-encoding)' | tr '\n' ' ')
    echo "$case: $head"
    for _ in $(seq 1 "$runs"); do
        run_tool "$case" wendaro "$sha" "$work/out/$file" \
            "$wendaro_dev" download "$url" --dir "$work/out" --name "$file" --networks system
        run_tool "$case" curl "$sha" "$work/out/$file" curl -s -f -o "$work/out/$file" "$url"
    done
done

python3 - "$chunked_mib" "$close_mib" "${results[@]}" <<'PY'
import sys
sizes = {"chunked": int(sys.argv[1]), "close": int(sys.argv[2])}
groups = {}
for r in sys.argv[3:]:
    case, tool, wall, user, sys_s, ok = r.split()
    groups.setdefault((case, tool), []).append((float(wall), float(user), float(sys_s), ok))
print(f"{'body':8} {'tool':8} {'MiB':>6} {'wall s':>8} {'MB/s':>8} {'user s':>7} {'sys s':>7}  check")
for (case, tool), runs in groups.items():
    runs.sort()
    wall, user, sys_s, _ = runs[(len(runs) - 1) // 2]
    ok = "ok" if all(r[3] == "ok" for r in runs) else "BAD"
    mib = sizes[case]
    print(f"{case:8} {tool:8} {mib:6d} {wall:8.2f} {mib * 1048576 / wall / 1e6:8.1f} {user:7.2f} {sys_s:7.2f}  {ok}")
PY

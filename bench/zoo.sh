#!/usr/bin/env bash
# Downloads from a zoo of real web servers from Debian, each started on 127.0.0.1 with its own
# configuration by bench/zoo_server (the servers the tests start, tests/support/web_server):
# Apache, lighttpd, BusyBox httpd, python3's http.server, nginx, mini_httpd and webfs. From
# each, one after the other, `wendaro-dev download`, aria2c (-x16 -s16 -k1M) and curl fetch in
# the same run:
#   1k       a 1 KiB file
#   64m      a 64 MiB file
#   1g       a 1 GiB file
#   unsized  the same 1 GiB without a length: chunked where the server can send it so (Apache
#            and lighttpd relay a CGI's output in chunks; nginx's sub_filter, whose pattern
#            never occurs, takes the length away), and ended by the server's close where it
#            cannot (BusyBox, python3, mini_httpd and webfs send a CGI's output as it comes and
#            close)
# Every result is checked against the file's SHA-256. The table (markdown) gives each tool's
# wall time and CPU seconds (user + system, its threads included), and the ratios of Wendaro's
# to each peer's (below 1: Wendaro took less).
# Options: ZOO_SERVERS ("apache lighttpd busybox python nginx mini_httpd webfs"), ZOO_CASES
# ("1k 64m 1g unsized"), ZOO_BIG_MIB (1024, the size of 1g and unsized), ZOO_RUNS (1; with more, each tool runs that
# often in turn and the table shows its run of median wall time), ZOO_TIMEOUT (300 s per tool
# run), ZOO_WENDARO_ARGS (more arguments for `wendaro-dev download`), WENDARO_BUILD_DIR (build),
# CMAKE_BUILD_TYPE.
# The files and every server's folder live in a tmpfs of the script's own when root (else in
# /dev/shm), removed on exit with the servers stopped; all traffic stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${WENDARO_BUILD_DIR:-build}
servers=${ZOO_SERVERS:-apache lighttpd busybox python nginx mini_httpd webfs}
cases=${ZOO_CASES:-1k 64m 1g unsized}
big_mib=${ZOO_BIG_MIB:-1024}
runs=${ZOO_RUNS:-1}
run_timeout=${ZOO_TIMEOUT:-300}
read -r -a wendaro_args <<<"${ZOO_WENDARO_ARGS:-}"

for tool in aria2c curl openssl python3 sha256sum; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "$tool is missing (scripts/install-deps.sh test bench bench-peers installs it)" >&2; exit 1; }
done
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DWENDARO_TESTS=ON \
    -DWENDARO_BENCH=ON >/dev/null
cmake --build "$build_dir" --target wendaro-dev zoo_server -j4 >/dev/null
wendaro_dev=$root/$build_dir/tools/wendaro-dev/wendaro-dev
zoo_server=$root/$build_dir/bench/zoo_server

source "$root/bench/work_area.sh"
server_fd=""
server_pid=""
cleanup() {
    # The end of its standard input stops the server and removes its folder.
    if [ -n "$server_fd" ]; then exec {server_fd}>&-; server_fd=""; wait "$server_pid" 2>/dev/null || true; fi
    close_work_area
}
trap cleanup EXIT
trap 'exit 130' INT TERM

open_work_area zoo $(( big_mib * 2 + 512 ))
mkdir -p "$work/files/cgi-bin" "$work/out" "$work/servers"
chmod 0755 "$work/files" "$work/files/cgi-bin" "$work/servers"

# Random content from an AES-CTR keystream: fast, and nothing a server could compress.
make_file() {  # path bytes
    head -c "$2" < <(openssl enc -aes-128-ctr -nosalt -pass pass:"zoo$RANDOM" -pbkdf2 -in /dev/zero 2>/dev/null) >"$1"
    chmod 0644 "$1"
}
make_file "$work/files/1k.bin" 1024
make_file "$work/files/64m.bin" $(( 64 << 20 ))
make_file "$work/files/1g.bin" $(( big_mib << 20 ))
ln "$work/files/1g.bin" "$work/files/unsized.bin"
cat >"$work/files/cgi-bin/unsized.cgi" <<EOF
#!/bin/sh
printf 'Content-Type: application/octet-stream\r\n\r\n'
exec cat $work/files/1g.bin
EOF
chmod 0755 "$work/files/cgi-bin/unsized.cgi"
declare -A sha
for c in 1k 64m 1g; do sha[$c]=$(sha256sum "$work/files/$c.bin" | cut -d' ' -f1); done
sha[unsized]=${sha[1g]}
declare -A bytes=([1k]=1024 [64m]=$(( 64 << 20 )) [1g]=$(( big_mib << 20 )) [unsized]=$(( big_mib << 20 )))

# Each server's configuration beyond what web_server gives it, and where its unsized body is.
server_extra() {
    case $1 in
        apache) printf '%s\n' "LoadModule cgid_module /usr/lib/apache2/modules/mod_cgid.so" \
            "LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so" \
            "ScriptSock $work/servers/cgid.sock" "ScriptAlias /cgi-bin/ $work/files/cgi-bin/" \
            "<Directory $work/files/cgi-bin>" "  Require all granted" "</Directory>" ;;
        lighttpd) printf '%s\n' 'server.modules += ("mod_cgi")' 'cgi.assign = (".cgi" => "")' \
            'server.stream-response-body = 2' ;;
        python) echo "--cgi" ;;
        mini_httpd) echo "-c cgi-bin/*" ;;
        webfs) echo "-x /cgi-bin/" ;;
        nginx) echo "location = /unsized.bin { sub_filter_types *; sub_filter 'zq#never#qz' 'zq#never#qz'; }" ;;
        *) echo "" ;;
    esac
}
unsized_path() { if [ "$1" = nginx ]; then echo /unsized.bin; else echo /cgi-bin/unsized.cgi; fi; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start, kernel $(uname -r)" >&2

results=()  # "server case tool wall cpu check coding"
run_tool() {  # server case tool output coding command...
    local server=$1 case=$2 tool=$3 output=$4 coding=$5
    shift 5
    rm -rf "$work/out" && mkdir -p "$work/out"
    local wall cpu rss code got="" check
    read -r wall cpu rss code < <(python3 "$root/bench/measure.py" "$run_timeout" "$@")
    [ -f "$output" ] && got=$(sha256sum "$output" | cut -d' ' -f1)
    if [ "$code" -eq 0 ] && [ "$got" = "${sha[$case]}" ]; then check=ok; else check="FAILED(exit=$code)"; fi
    results+=("$server $case $tool $wall $cpu $check $coding")
    printf '%-8s %-7s %-7s %7.2f s %s\n' "$server" "$case" "$tool" "$wall" "$check" >&2
    rm -rf "$work/out" && mkdir -p "$work/out"
}

for server in $servers; do
    rm -f "$work/port"
    exec {server_fd}> >(TMPDIR="$work/servers" exec "$zoo_server" "$server" "$work/files" "$(server_extra "$server")" \
        >"$work/port" 2>"$work/server.log")
    server_pid=$!
    port=""
    for _ in $(seq 1 150); do
        port=$(head -1 "$work/port" 2>/dev/null || true)
        [ -n "$port" ] && break
        sleep 0.1
    done
    if [ -z "$port" ]; then
        echo "$server did not start: $(head -c 2000 "$work/server.log")" >&2
        exec {server_fd}>&-; server_fd=""
        continue
    fi
    for case in $cases; do
        path=/$case.bin
        [ "$case" = unsized ] && path=$(unsized_path "$server")
        url="http://127.0.0.1:$port$path"
        # What the head says about the body's length: one byte of it is enough.
        : >"$work/head"
        curl -s -N -D "$work/head" --max-time 10 "$url" 2>/dev/null | head -c 1 >/dev/null || true
        coding=$(tr -d '\r' <"$work/head" | awk 'tolower($1) == "transfer-encoding:" {t = "chunked"}
            tolower($1) == "content-length:" {l = "length"} END {print t ? t : (l ? l : "close")}')
        for _ in $(seq 1 "$runs"); do
            run_tool "$server" "$case" wendaro "$work/out/$case.bin" "$coding" \
                "$wendaro_dev" download "$url" --dir "$work/out" --name "$case.bin" --networks system \
                ${wendaro_args[@]+"${wendaro_args[@]}"}
            run_tool "$server" "$case" aria2c "$work/out/$case.bin" "$coding" \
                aria2c -x16 -s16 -k1M --file-allocation=none -q --allow-overwrite=true --auto-file-renaming=false \
                --max-tries=1 -d "$work/out" -o "$case.bin" "$url"
            run_tool "$server" "$case" curl "$work/out/$case.bin" "$coding" curl -s -f -o "$work/out/$case.bin" "$url"
        done
    done
    exec {server_fd}>&-; server_fd=""
    wait "$server_pid" 2>/dev/null || true
done

python3 - "${results[@]}" <<'PY'
import sys
rows = [r.split() for r in sys.argv[1:]]
groups = {}
for server, case, tool, wall, cpu, check, coding in rows:
    groups.setdefault((server, case), {"coding": coding}).setdefault(tool, []).append((float(wall), float(cpu), check))
def median(runs):
    runs = sorted(runs)
    wall, cpu, _ = runs[(len(runs) - 1) // 2]
    return wall, cpu, "ok" if all(r[2] == "ok" for r in runs) else next(r[2] for r in runs if r[2] != "ok")
tools = ["wendaro", "aria2c", "curl"]
print("| server | case | body | " + " | ".join(f"{t} wall s | {t} CPU s" for t in tools) +
      " | wall w/a | wall w/c | CPU w/a | CPU w/c | check |")
print("|" + "---|" * (3 + 2 * len(tools) + 5))
failed = False
for (server, case), g in groups.items():
    figures = {t: median(g[t]) for t in tools if t in g}
    cells = []
    for t in tools:
        wall, cpu, _ = figures.get(t, (0.0, 0.0, "missing"))
        cells += [f"{wall:.3f}", f"{cpu:.3f}"]
    def ratio(i, peer):
        w, p = figures.get("wendaro"), figures.get(peer)
        return f"{w[i] / p[i]:.2f}" if w and p and p[i] > 0 else "-"
    checks = {t: figures[t][2] for t in figures}
    bad = {t: c for t, c in checks.items() if c != "ok"}
    failed = failed or bool(bad)
    check = "ok" if not bad else ", ".join(f"{t} {c}" for t, c in bad.items())
    print(f"| {server} | {case} | {g['coding']} | " + " | ".join(cells) +
          f" | {ratio(0, 'aria2c')} | {ratio(0, 'curl')} | {ratio(1, 'aria2c')} | {ratio(1, 'curl')} | {check} |")
sys.exit(1 if failed else 0)
PY

#!/usr/bin/env bash
# Names benchmark: NAMES_FILES (200) different files that share NAMES_KINDS (5) names, served by
# nginx on loopback from a tmpfs, fetched through the manager into one folder, 16 at a time
# (bench/names_bench.cpp). Every completed file's SHA-256 is checked against its source; the
# figures say how many completed, failed, ended with another file's bytes or left files behind,
# how many distinct names they got, and the round's wall time and throughput.
# Options: NAMES_FILES, NAMES_KINDS, NAMES_MAX_KIB (4096: sizes are 64 KiB .. this), WENDARO_BUILD_DIR,
# CMAKE_BUILD_TYPE. Everything stays on 127.0.0.1; nginx is stopped and the tmpfs unmounted on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build}
files=${NAMES_FILES:-200}
kinds=${NAMES_KINDS:-5}
max_kib=${NAMES_MAX_KIB:-4096}

command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build_dir" -j4 --target names_bench >/dev/null

# A tmpfs of its own (root) or a folder in /dev/shm; nginx stopped and the folder gone on exit.
work=$(mktemp -d "$( [ "$(id -u)" -eq 0 ] && echo /tmp || echo /dev/shm )/wendaro-names.XXXXXX")
nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; umount "$work" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
[ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=$(( files * max_kib / 1024 + 256 ))m,mode=0755 wendaro-names "$work"
chmod 0755 "$work"
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"

names=(report.pdf data.bin setup.exe image.iso archive.tar.gz notes.txt video.mp4 photo.jpg)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
: > "$work/manifest"
for i in $(seq 0 $(( files - 1 ))); do
    name=${names[$(( i % kinds % ${#names[@]} ))]}
    mkdir -p "$work/www/$i"
    head -c $(( (64 + (i * 7919) % (max_kib - 64)) * 1024 )) /dev/urandom > "$work/www/$i/$name"
    chmod 0644 "$work/www/$i/$name"
    echo "http://127.0.0.1:$port/$i/$name $(sha256sum "$work/www/$i/$name" | cut -d' ' -f1)" >> "$work/manifest"
done
chmod -R a+rX "$work/www"

{
    echo "worker_processes 4; daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/logs/error.log warn;"
    [ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;"
    echo "events { worker_connections 1024; }"
    echo "http { access_log off; sendfile on; default_type application/octet-stream;"
    for kind in client_body proxy fastcgi uwsgi scgi; do echo "  ${kind}_temp_path $work/nginx/tmp/$kind;"; done
    echo "  server { listen 127.0.0.1:$port; root $work/www; } }"
} > "$work/nginx/nginx.conf"
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" & nginx_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break; sleep 0.1; done

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start, kernel $(uname -r)"
echo "$files files of $kinds names, $(du -sh "$work/www" | cut -f1) in all"
NAMES_MANIFEST=$work/manifest "$build_dir/bench/names_bench" "$@"

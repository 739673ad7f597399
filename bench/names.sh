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

source bench/nginx.sh
source bench/work_area.sh
find_nginx

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build_dir" -j4 --target names_bench >/dev/null

trap 'stop_nginx; close_work_area' EXIT
trap 'exit 130' INT TERM
open_work_area names $(( files * max_kib / 1024 + 256 ))
mkdir -p "$work/www"

names=(report.pdf data.bin setup.exe image.iso archive.tar.gz notes.txt video.mp4 photo.jpg)
port=$(free_port)
: > "$work/manifest"
for i in $(seq 0 $(( files - 1 ))); do
    name=${names[$(( i % kinds % ${#names[@]} ))]}
    mkdir -p "$work/www/$i"
    head -c $(( (64 + (i * 7919) % (max_kib - 64)) * 1024 )) /dev/urandom > "$work/www/$i/$name"
    chmod 0644 "$work/www/$i/$name"
    echo "http://127.0.0.1:$port/$i/$name $(sha256sum "$work/www/$i/$name" | cut -d' ' -f1)" >> "$work/manifest"
done
chmod -R a+rX "$work/www"

write_nginx_conf "$work/nginx" 4 warn <<EOF
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
EOF
start_nginx "$work/nginx" "http://127.0.0.1:$port/"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start, kernel $(uname -r)"
echo "$files files of $kinds names, $(du -sh "$work/www" | cut -f1) in all"
NAMES_MANIFEST=$work/manifest "$build_dir/bench/names_bench" "$@"

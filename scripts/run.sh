#!/usr/bin/env bash
# Installs what building and running the program needs and is missing (scripts/packages/build.txt
# and app.txt, the virtual display included; the test tools are scripts/test.sh's), builds the
# program (build/wendaro and what it needs, none of the tests or benchmarks) and starts the
# Wendaro window. Without a display it starts the window on a
# virtual one (Xvfb), saves a screenshot of it once it has started and prints the screenshot's
# path; Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build app
WENDARO_TESTS=OFF bash scripts/build.sh wendaro
build_dir=${WENDARO_BUILD_DIR:-build}
program="$build_dir/wendaro"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi

shot=$(realpath -m "${WENDARO_SCREENSHOT:-$build_dir/wendaro-window.png}")
echo "No display: starting Wendaro on a virtual display (Xvfb)."
export WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1280x860x24 -nolisten tcp" bash -c '
  "$1" &
  pid=$!
  for _ in $(seq 1 200); do
    xwininfo -name Wendaro >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep "${WENDARO_SCREENSHOT_DELAY:-3}"
  if kill -0 "$pid" 2>/dev/null; then
    import -window root "$2"
    echo "Screenshot of the window after start-up: $2"
    echo "Wendaro runs on the virtual display; Ctrl+C ends it."
  fi
  wait "$pid"' run "$program" "$shot"

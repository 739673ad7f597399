#!/usr/bin/env bash
# Usage: scripts/tidy.sh [BUILD_DIR]   (default: build)
# Runs clang-tidy (the checks of .clang-tidy) over every .cpp of engine/, bridge/ and net/, and
# the headers of those folders that they include, with the compile commands of BUILD_DIR (which
# it configures when it has none), and fails on any finding. Assertions are checked as in a
# Debug build, whatever BUILD_DIR's type.
# Most of a file's time goes to the Asio and Beast templates it instantiates, which every check
# walks as well, so a file's clean result is kept (BUILD_DIR/tidy-cache) under the hash of its
# preprocessed text, its command, the checks, this script and clang-tidy's version: a run
# checks again only the files whose text or includes changed.
# WENDARO_TIDY_JOBS sets how many files are checked at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=$(realpath -m "${1:-build}")
jobs=${WENDARO_TIDY_JOBS:-$(nproc)}
[ -f "$build_dir/compile_commands.json" ] || cmake -S . -B "$build_dir" -G Ninja >/dev/null
cache="$build_dir/tidy-cache"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
mkdir -p "$cache"
salt=$( (clang-tidy --version; cat .clang-tidy scripts/tidy.sh) | sha256sum | cut -c1-64)
export root build_dir cache logs salt

# The command that preprocesses FILE as BUILD_DIR compiles it, its arguments ended by NULs.
preprocess_command() {
  python3 - "$build_dir/compile_commands.json" "$1" <<'EOF'
import json, shlex, sys
db, name = sys.argv[1], sys.argv[2]
entry = next(e for e in json.load(open(db)) if e["file"] == name)
args = entry.get("arguments") or shlex.split(entry["command"])
out, skip = [], False
for a in args:
    if skip:
        skip = False
    elif a == "-o":
        skip = True
    elif a != "-c":
        out.append(a)
sys.stdout.write("\0".join(out + ["-E"]))
EOF
}

check() {
  local file=$1 key args
  mapfile -d '' args < <(preprocess_command "$file")
  key=$( (echo "$salt ${args[*]}"; cd "$build_dir" && "${args[@]}" 2>/dev/null) | sha256sum | cut -c1-64)
  [ ! -e "$cache/$key" ] || return 0
  local log
  log="$logs/$(echo "$file" | tr / _)"
  if clang-tidy -p "$build_dir" --quiet --warnings-as-errors='*' --extra-arg=-UNDEBUG \
    --header-filter="^$root/(engine|bridge|net)/" "$file" >"$log" 2>&1; then
    touch "$cache/$key"
  else
    mv "$log" "$log.failed"
    return 1
  fi
}
export -f preprocess_command check

mapfile -t files < <(find engine bridge net -maxdepth 1 -name '*.cpp' | sort)
status=0
printf '%s\n' "${files[@]/#/$root/}" | xargs -P "$jobs" -I{} bash -c 'check "$1"' _ {} || status=1
if [ $status -ne 0 ]; then
  failed=("$logs"/*.failed)
  grep -hv ' warnings\? generated\.$' "${failed[@]}" >&2
  # A header's finding shows once for each file that includes it.
  echo "tidy: findings in ${#failed[@]} of ${#files[@]} files:" >&2
  cat "${failed[@]}" | grep -E '^/.*: (warning|error):' | sort -u >&2 || true
  exit 1
fi
echo "tidy: ${#files[@]} files of engine/, bridge/ and net/ clean"

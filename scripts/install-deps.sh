#!/usr/bin/env bash
# Installs every Debian package listed in scripts/packages/*.txt that is not installed yet.
# Usage: scripts/install-deps.sh [LIST...]   (default: every list)
# scripts/run.sh asks for build and app (what building and running the program needs);
# scripts/test.sh and .ci/run for every list (the test, benchmark and style tools too).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
if [ ${#lists[@]} -eq 0 ]; then
  lists=("$here"/packages/*.txt)
else
  lists=("${lists[@]/#/$here/packages/}")
  lists=("${lists[@]/%/.txt}")
fi
# A line is a package name, optionally followed by "command:NAME": the package is then only
# needed while no NAME is on PATH (for tools that may come from elsewhere, such as node).
wanted=$(grep -hv '^\s*#' "${lists[@]}" | awk 'NF {cmd=""; for (i = 2; i <= NF; i++) if ($i ~ /^command:/) cmd=substr($i, 9); print $1, cmd}' | sort -u)
missing=()
while read -r p cmd; do
  [ -n "$p" ] || continue
  if [ -n "$cmd" ] && command -v "$cmd" >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done <<< "$wanted"
missing=($(printf '%s\n' "${missing[@]}" | sort -u))
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  # The web servers that the tests start on loopback with configurations of their own (nginx,
  # apache2, lighttpd) are not started as the system's services while they install: each would
  # take port 80, and the start of the second would fail its package's installation. A
  # policy-rc.d that refuses every start does that for the time of this install only.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee "$policy" >/dev/null
    $sudo_cmd chmod 755 "$policy"
    trap '$sudo_cmd rm -f "$policy"' EXIT
  fi
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

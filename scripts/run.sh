#!/usr/bin/env bash
# Installs what is missing, builds, and starts Wendaro.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
echo "Wendaro has no window yet: the engine, network layer and developer tool are built (build/tools/wendaro-dev/wendaro-dev)."

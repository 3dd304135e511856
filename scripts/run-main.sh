#!/usr/bin/env bash
# Builds the system and boots the simulated phone on a data directory, then
# runs the end-to-end demonstration of what the system offers so far.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" release
data=${TEE_DATA_DIR:-$root/build/phone-data}
mkdir -p "$data"
exec "$root/build/release/tools/tee-sim/tee-sim" boot --data "$data" "$@"

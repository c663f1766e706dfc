#!/usr/bin/env bash
# Installs what is missing, builds, and starts Vellumox: the kiosk window when a display is
# available, otherwise serve mode (open the printed address in a browser). Arguments are
# passed to the program, e.g. ./run.sh --kiosk
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps"
"$here/scripts/build" app
exec "$here/build/vellumox" "$@"

#!/usr/bin/env bash
# The web panel's benchmark: brindell --headless with a fresh home, then
# over 20 cold loads in Chromium on loopback the time from navigation to an
# interactive Home and the bytes each load took on the wire (goals: every
# load under 1 s and 100 KB), and the bundle as built and as sent; the bytes
# a cold Models page takes on the wire (bench/panel/models.mjs, goal 120 KB);
# then the chat page's render cost per streamed event (bench/panel/chat.mjs).
# Uses the built program in build/ (or $BRINDELL_BUILD_DIR) and the panel
# suite's packages (scripts/node-deps).
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="${BRINDELL_BUILD_DIR:-build}"
home=$(mktemp -d)
out="$home/stdout"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
HOME="$home" XDG_RUNTIME_DIR="$home/run" "$build_dir/src/desktop/brindell" --headless >"$out" 2>/dev/null &
pid=$!
for _ in $(seq 1 300); do
  panel=$(sed -n 's/^brindell: panel //p' "$out" | head -1)
  [ -n "$panel" ] && break
  sleep 0.1
done
[ -n "$panel" ] || { echo "bench/panel: brindell printed no panel address" >&2; exit 1; }
node bench/panel/bench.mjs "$panel" "$build_dir/webpanel/dist"
node bench/panel/models.mjs "$panel"
node bench/panel/chat.mjs "$panel"

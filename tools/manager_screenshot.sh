#!/usr/bin/env bash
# Takes a screenshot of the installed token manager with a virtual token
# plugged: builds what it needs, installs the manager into a temporary
# directory, starts a private rx7100-vtoken service and Xvfb server, plugs a
# fingerprint token with one application and saves the screen as PNG.
# Usage: tools/manager_screenshot.sh [OUTPUT.png]   (default: manager-main-window.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-manager-main-window.png}")
tools/build.sh normal rx7100-vtoken RX7100Admin rx7100_new_app >/dev/null

tmp=$(mktemp -d /tmp/rx7100-shot-XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  build/rx7100-vtoken stop --dir "$tmp/svc" >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

DESTDIR="$tmp/dest" cmake --install build --component manager >/dev/null
root=$(find "$tmp/dest" -type d -path '*/rx7100-manager/admin' | head -n1)

build/rx7100-vtoken serve --dir "$tmp/svc" --background
build/rx7100-vtoken plug --dir "$tmp/svc" --serial RX7100-DEMO-0001 --label "RX7100 demo token" --feature 2 >/dev/null
RX7100_VTOKEN="$tmp/svc" RX7100_LOCK_DIR="$tmp" build/rx7100_new_app RX7100-DEMO-0001 DEMO

Xvfb :0 -screen 0 1024x768x24 -nolisten tcp -displayfd 3 3>"$tmp/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
display=":$(cat "$tmp/display")"

mkdir -p "$tmp/log"
DISPLAY="$display" LANG=zh_CN.UTF-8 RX7100_VTOKEN="$tmp/svc" RX7100_LOCK_DIR="$tmp" \
  RX7100_MANAGER_LOG_DIR="$tmp/log" RX7100_MANAGER_SHM_PREFIX="shot-$$-" \
  LD_LIBRARY_PATH="$PWD/build" "$root/bin/RX7100Admin" >"$tmp/app.out" 2>&1 &
app_pid=$!
for _ in $(seq 150); do
  grep -qs "WaitForDevEvent wait begin" "$tmp"/log/*-log_admin.txt && break
  sleep 0.1
done
sleep 1
import -display "$display" -window root "$out"
echo "screenshot: $out"

#!/usr/bin/env bash
# Runs a Windows program under wine for the tests: a private prefix (WINEPREFIX, set by the
# build presets), no debug output, no debugger on a crash. The server and the prefix's
# background processes are started detached, once per server, so that they never hold the
# test's pipes open. Nothing started here may inherit the lock's descriptor (9), or the lock would
# be held for as long as the server lives.
set -euo pipefail
: "${WINEPREFIX:=${TMPDIR:-/tmp}/vantrel-wine-$(id -u)}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
{
  flock 9
  if [ ! -f "$WINEPREFIX/.vantrel-ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
    aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    for view in 64 32; do
      wine reg add "$aedebug" /v Debugger /t REG_SZ /d "" /f /reg:$view </dev/null >/dev/null 2>&1 9>&- || true
    done
    wineserver -w 9>&-
    touch "$WINEPREFIX/.vantrel-ready"
  fi
  # Exit status 0: a new server; start the prefix's processes under it, away from our pipes.
  if wineserver -p </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$WINEPREFIX.lock"
exec wine "$@"

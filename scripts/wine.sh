#!/usr/bin/env bash
# Prepares the Wine prefix that the Windows build's tests run in, and keeps a wineserver running
# so that each test case (a process of its own) starts in a tenth of a second.
#   source scripts/wine.sh        (exports WINEPREFIX and WINEDEBUG)
# A crash must fail a test: with the AeDebug debugger set to "false", a program that crashes
# exits non-zero instead of waiting for (or being reported by) a debugger as having exited with 0.
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-nura}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}  # no Mono or Gecko prompts
wine_cmd=$(command -v wine64 || command -v wine)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine_cmd" wineboot --init >/dev/null 2>&1
fi
wineserver -p 2>/dev/null || true
"$wine_cmd" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d false /f >/dev/null 2>&1
"$wine_cmd" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1

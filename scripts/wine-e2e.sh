#!/usr/bin/env bash
# The end-to-end check of the Windows build under Wine:
#   scripts/wine-e2e.sh LINUX_BUILD_DIR MINGW_BUILD_DIR
# starts the Windows `nura.exe sim` on 127.0.0.1 with a port the system picks, then debugs it from
# the Linux `nura dbg` and from the Windows `nura.exe dbg`, each doing: attach, vars, a breakpoint
# with a condition that stops the game, a step, continue and a remote call. Every answer is read
# from `nura dbg --json` and checked; one line is printed per step, and the exit status is 1 when
# any step failed. Everything it starts is ended on the way out, and every wait is bounded.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_BUILD_DIR MINGW_BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
linux_nura=$(cd "$1" && pwd)/nura
windows_nura=$(cd "$2" && pwd)/bin/nura.exe
for tool in "$linux_nura" "$windows_nura"; do
  [ -x "$tool" ] || [ -f "$tool" ] || { echo "missing $tool" >&2; exit 2; }
done
# shellcheck source=wine.sh
source "$root/scripts/wine.sh"
wine_cmd=$(command -v wine64 || command -v wine)
started=$SECONDS

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$sim_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
step() {  # step NAME OK(0|1) DETAIL
  if [ "$2" = 0 ]; then
    printf 'PASS %-28s %s\n' "$1" "$3"
  else
    printf 'FAIL %-28s %s\n' "$1" "$3"
    failures=$((failures + 1))
  fi
}

# The game: Windows, loopback, port 0; its frames bound its life (10 ms x 30000 = 5 min at most).
"$wine_cmd" "$windows_nura" sim --listen 127.0.0.1:0 --frame-ms 10 --agents 3 --frames 30000 \
  </dev/null >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
address=""
for _ in $(seq 600); do  # 60 s at most for Wine to start it
  line=$(head -n 1 "$work/sim.out" 2>/dev/null | tr -d '\r')
  case "$line" in
    "listening on "*) address=${line#listening on }; break ;;
  esac
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$address" ]; then
  step "windows sim starts" 1 "no 'listening on' line: $(cat "$work/sim.out" "$work/sim.err" 2>/dev/null | head -5)"
  exit 1
fi
step "windows sim starts" 0 "listening on $address"

# The session every client runs; `wait` and `step` are bounded by the tool itself.
commands=(
  "attach sim 1"
  "vars agent0"
  "cond Agent.think hp < 10"
  "break Agent.think on"
  "set agent0 hp 5"
  "wait 20s"
  "step same"
  "break Agent.think off"
  "continue"
  "call add 2 3"
  "detach"
)

# Checks the JSON answers of one client, one line per step (python3 reads the JSON).
check() {  # check LABEL FILE STATUS
  python3 - "$1" "$2" "$3" <<'EOF'
import json, sys
label, path, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
answers = []
for raw in open(path, encoding="utf-8", errors="replace"):
    raw = raw.strip()
    if not raw:
        continue
    try:
        answers.append(json.loads(raw))
    except ValueError:
        answers.append({"command": "?", "ok": False, "unparsed": raw})
by = {}
for a in answers:
    by.setdefault(a.get("command"), []).append(a)

def first(name, index=0):
    found = by.get(name, [])
    return found[index] if len(found) > index else {}

checks = [
    ("connect", lambda a: a.get("ok") is True, first("connect")),
    ("attach", lambda a: a.get("ok") is True and a.get("module") == "sim" and a.get("instances") == 3, first("attach")),
    ("vars", lambda a: a.get("ok") is True and a.get("values", {}).get("name") == "agent0", first("vars")),
    ("cond", lambda a: a.get("ok") is True and a.get("condition") == "hp < 10", first("cond")),
    ("break on", lambda a: a.get("ok") is True and a.get("on") is True, first("break")),
    ("set", lambda a: a.get("ok") is True and a.get("value") == 5, first("set")),
    ("conditional stop", lambda a: a.get("ok") is True and a.get("breakpoint") == "Agent.think"
        and a.get("instance") == "agent0" and isinstance(a.get("values", {}).get("hp"), int)
        and a["values"]["hp"] < 10, first("wait")),
    ("step", lambda a: a.get("ok") is True and a.get("instance") == "agent0"
        and str(a.get("breakpoint", "")).startswith("Agent."), first("step")),
    ("break off", lambda a: a.get("ok") is True and a.get("on") is False, first("break", 1)),
    ("continue", lambda a: a.get("ok") is True, first("continue")),
    ("remote call", lambda a: a.get("ok") is True and a.get("function") == "add" and a.get("result") == 5, first("call")),
    ("detach", lambda a: a.get("ok") is True and a.get("module") == "sim", first("detach")),
]
failed = 0
for name, good, answer in checks:
    ok = bool(answer) and good(answer)
    failed += not ok
    shown = json.dumps(answer, ensure_ascii=False) if answer else "(no answer)"
    print("%s %-28s %s" % ("PASS" if ok else "FAIL", label + " " + name, shown[:150]))
ok = status == 0
failed += not ok
print("%s %-28s %s" % ("PASS" if ok else "FAIL", label + " exit status", status))
sys.exit(min(failed, 100))
EOF
}

run_client() {  # run_client LABEL COMMAND...
  local label=$1
  shift
  local args=()
  for c in "${commands[@]}"; do args+=(-c "$c"); done
  local began=$SECONDS
  timeout 120 "$@" dbg "$address" --name e2e --user e2e --json "${args[@]}" </dev/null \
    >"$work/$label.out" 2>"$work/$label.err"
  local status=$?
  check "$label" "$work/$label.out" "$status"
  local failed=$?
  if [ "$failed" != 0 ]; then
    failures=$((failures + failed))
    sed 's/^/    stderr: /' "$work/$label.err" | head -5
  fi
  printf '     %-28s %d s\n' "$label took" $((SECONDS - began))
}

run_client linux "$linux_nura"
run_client windows "$wine_cmd" "$windows_nura"

# The game went on without its clients and is still serving.
if kill -0 "$sim_pid" 2>/dev/null; then
  step "windows sim still runs" 0 "after both clients left"
else
  step "windows sim still runs" 1 "it ended: $(tail -3 "$work/sim.err")"
fi
echo "wine-e2e: $failures step(s) failed, $((SECONDS - started)) s"
[ "$failures" = 0 ]

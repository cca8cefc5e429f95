#!/usr/bin/env bash
# End-to-end check of `nura dap` on standard input and output, for the Windows build under Wine
# (the adapter's Node tests run on Linux only):
#   scripts/wine-e2e-dap.sh [NURA]     (default build/mingw/bin/nura.exe; a program not ending
#                                       in .exe runs directly, so the check also runs on Linux)
# 1. An initialize request framed in bytes is answered with a frame whose Content-Length counts
#    the body's bytes exactly (no CR LF translation), and the adapter exits with 0 when its
#    input closes.
# 2. After a disconnect request the adapter exits while the editor still holds the pipe open.
# Each run is bounded by `timeout`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
nura=${1:-$root/build/mingw/bin/nura.exe}
runner=()
if [[ $nura == *.exe ]]; then
  # shellcheck source=scripts/wine.sh
  source "$root/scripts/wine.sh"
  runner=("$(command -v wine64 || command -v wine)")
fi
exec python3 - "$nura" "${runner[@]}" <<'EOF'
import json, subprocess, sys, time

nura, runner = sys.argv[1], sys.argv[2:]

def frame(message):
    body = json.dumps(message).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body

def frames(data):
    """The messages in `data`; fails on a frame whose length does not match its body."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep and head.startswith(b"Content-Length: "), "bad header: %r" % data[:80]
        length = int(head[len(b"Content-Length: "):])
        assert len(rest) >= length, "frame cut short: %r" % data[:200]
        out.append(json.loads(rest[:length]))
        data = rest[length:]
    return out

def answered(messages, command):
    return any(m.get("type") == "response" and m.get("command") == command and m.get("success") for m in messages)

initialize = {"seq": 1, "type": "request", "command": "initialize", "arguments": {"adapterID": "nura"}}

# 1: the input closes after the request.
done = subprocess.run(runner + [nura, "dap"], input=frame(initialize), capture_output=True, timeout=120)
assert b"\r\r\n" not in done.stdout, "line ends were translated: %r" % done.stdout[:200]
messages = frames(done.stdout)
assert answered(messages, "initialize"), "no initialize answer: %r" % done.stdout[:400]
assert done.returncode == 0, "exit status %d at the end of input: %r" % (done.returncode, done.stderr[-400:])
print("dap: initialize answered in %d message(s); exit 0 at the end of input" % len(messages))

# 2: the pipe stays open after a disconnect.
adapter = subprocess.Popen(runner + [nura, "dap"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
adapter.stdin.write(frame(initialize) + frame({"seq": 2, "type": "request", "command": "disconnect"}))
adapter.stdin.flush()
start = time.monotonic()
try:
    status = adapter.wait(timeout=60)
except subprocess.TimeoutExpired:
    adapter.kill()
    adapter.wait()
    sys.exit("dap: still running 60 s after disconnect with its input open")
seconds = time.monotonic() - start
out = adapter.stdout.read()
adapter.stdin.close()
assert answered(frames(out), "disconnect"), "no disconnect answer: %r" % out[:400]
assert status == 0, "exit status %d after disconnect" % status
print("dap: disconnect answered; exit 0 after %.1f s with the input still open" % seconds)
print("2 passed, 0 failed")
EOF

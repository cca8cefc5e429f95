#!/usr/bin/env bash
# run.sh adapter|vsix SOURCE_ROOT WORK_DIR [NURA_TOOL VSIX]: the Node parts of the test command.
#   adapter  drives `nura dap` against `nura sim` with the Debug Adapter Protocol test client
#            (and checks the configuration attributes the packaged extension VSIX documents)
#   vsix     packages the VS Code extension (tools/vscode) into WORK_DIR/nura-debug.vsix
# The package files are copied to WORK_DIR (in the build tree) and installed there with
# `npm ci` from the lock file, again only when the lock file changed.
set -euo pipefail
mode=$1 root=$2 work=$3
case "$mode" in
adapter) src="$root/tests/dap" ;;
vsix) src="$root/tools/vscode" ;;
*) echo "usage: run.sh adapter|vsix SOURCE_ROOT WORK_DIR [NURA_TOOL VSIX]" >&2; exit 2 ;;
esac
mkdir -p "$work"
for f in "$src"/* "$src"/.vscodeignore; do
  [ -e "$f" ] || continue
  case "$(basename "$f")" in node_modules | *.vsix) ;; *) cp -R "$f" "$work/" ;; esac
done
stamp="$work/node_modules/.nura-lock"
if ! cmp -s "$src/package-lock.json" "$stamp"; then
  # No install scripts: nothing these packages need runs at install time.
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$src/package-lock.json" "$stamp"
fi
cd "$work"
if [ "$mode" = adapter ]; then
  NURA_TOOL=$4 NURA_VSIX=$5 exec node --test
fi
rm -f nura-debug.vsix
./node_modules/.bin/vsce package --skip-license --out nura-debug.vsix
# The package holds the manifest that contributes the debug type, and the extension code.
for entry in extension/package.json extension/extension.js; do
  grep -aq "$entry" nura-debug.vsix || { echo "nura-debug.vsix lacks $entry" >&2; exit 1; }
done
grep -aq '"type": "nura"' package.json
echo "packaged $work/nura-debug.vsix"

#!/usr/bin/env bash
# Every script in scripts/ answers --help and -h with its usage and changes
# nothing: run in a clean copy of the tracked files (a fresh git repository),
# the copy's git status stays clean (ignored files included: no build folder,
# no node_modules), and none of the tools a script would install, build or run
# with is called (stand-ins that record the call come first on PATH).
#   script_help.sh SOURCE_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

clone="$work/clone"
mkdir -p "$clone"
(cd "$source_dir" && git ls-files -z | xargs -0 cp --parents -t "$clone")
(cd "$clone" && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm copy)

mkdir -p "$work/bin"
for tool in cmake cpack ctest make ninja apt-get apt dpkg sudo npm npx ip unshare clang-format \
    espeak-ng sox xvfb-run Xvfb lintian; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/called"\nexit 1\n' "$tool" "$work" > "$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done
export PATH="$work/bin:$PATH" HOME="$work/home"
mkdir -p "$HOME"

count=0
for script in "$clone"/scripts/*.sh; do
    name="scripts/$(basename "$script")"
    for option in --help -h; do
        rm -f "$work/called"
        status=0
        (cd "$clone" && timeout 20 bash "$name" "$option") > "$work/out" 2>&1 || status=$?
        [ "$status" = 0 ] || fail "$name $option exits with $status: $(cat "$work/out")"
        head -1 "$work/out" | grep -q "^Usage: \(\. \)\{0,1\}$name" || fail "$name $option does not begin with its usage: $(head -3 "$work/out")"
        grep -q "set -euo\|^#" "$work/out" && fail "$name $option prints the script's own lines: $(cat "$work/out")"
        [ ! -e "$work/called" ] || fail "$name $option ran $(cat "$work/called")"
        changed=$(cd "$clone" && git status --porcelain --ignored)
        [ -z "$changed" ] || fail "$name $option changed the copy: $changed"
        [ -z "$(ls -A "$HOME")" ] || fail "$name $option wrote into the home folder: $(ls -A "$HOME")"
    done
    count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "no scripts found"
echo "ok: $count scripts answer --help and -h and change nothing"

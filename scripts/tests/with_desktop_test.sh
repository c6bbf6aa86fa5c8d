#!/usr/bin/env bash
# Checks scripts/with-desktop: what a run gets, that it leaves nothing behind, and that many runs
# at once each get a display of their own.
set -uo pipefail
launcher="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/with-desktop"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Every run's temporary files go here, so that leftovers can be seen.
TMPDIR="$(mktemp -d)"
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
unset TESSELIN_DESKTOP
export DBUS_SESSION_BUS_ADDRESS="unix:path=$TMPDIR/outer-bus"
export DISPLAY=":outer"

# What a run sees, one "key=value" a line; the keyring is tried with a write and a read.
probe='
  echo "display=${DISPLAY:-}"
  echo "bus=${DBUS_SESSION_BUS_ADDRESS:-}"
  echo "marker=${TESSELIN_DESKTOP:-}"
  if [ "${DISPLAY:-}" != :outer ] && [ -S "/tmp/.X11-unix/X${DISPLAY#:}" ]; then echo x=up; fi
  if printf secret | secret-tool store --label=probe tesselin-probe "$$" 2>/dev/null &&
     [ "$(secret-tool lookup tesselin-probe "$$" 2>/dev/null)" = secret ]; then
    echo keyring=unlocked
  fi
  owner="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
           --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null)"
  echo "keyring_pid=$(echo "$owner" | tr -dc 0-9)"
'
value() { sed -n "s/^$1=//p" <<<"$2"; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# A full desktop: a display, a bus and a keyring of its own.
out="$("$launcher" bash -c "$probe" 2>/dev/null)" || fail "full: exit status $?"
[ "$(value x "$out")" = up ] || fail "full: no X server at $(value display "$out")"
[ "$(value bus "$out")" != "$DBUS_SESSION_BUS_ADDRESS" ] || fail "full: the outer bus was kept"
[ "$(value keyring "$out")" = unlocked ] || fail "full: no unlocked keyring"
[ "$(value marker "$out")" = display ] || fail "full: marker '$(value marker "$out")'"
pid="$(value keyring_pid "$out")"
[ -n "$pid" ] && gone "$pid" || fail "full: keyring daemon $pid still runs"

# The bus and the keyring only: the display is left as it was.
out="$("$launcher" --no-display bash -c "$probe" 2>/dev/null)" || fail "no display: exit status $?"
[ "$(value display "$out")" = :outer ] || fail "no display: DISPLAY became $(value display "$out")"
[ "$(value bus "$out")" != "$DBUS_SESSION_BUS_ADDRESS" ] || fail "no display: the outer bus was kept"
[ "$(value keyring "$out")" = unlocked ] || fail "no display: no unlocked keyring"
[ "$(value marker "$out")" = bus ] || fail "no display: marker '$(value marker "$out")'"

# Inside a desktop of ours nothing new is made; a bus-only one does not do for a display.
nested='outer="$DISPLAY $DBUS_SESSION_BUS_ADDRESS"
  inner="$("$0" bash -c "echo \$DISPLAY \$DBUS_SESSION_BUS_ADDRESS")"
  [ "$outer" = "$inner" ] && echo same || echo "differs: $outer / $inner"'
out="$("$launcher" bash -c "$nested" "$launcher" 2>/dev/null)"
[ "$out" = same ] || fail "nested: $out"
out="$("$launcher" --no-display bash -c 'exec "$0" bash -c "echo \$TESSELIN_DESKTOP"' "$launcher" 2>/dev/null)"
[ "$out" = display ] || fail "a display inside a bus-only desktop: marker '$out'"

# Listing a test binary's cases needs no desktop and gets none.
out="$("$launcher" bash -c 'echo "$DBUS_SESSION_BUS_ADDRESS"' --gtest_list_tests 2>/dev/null)"
[ "$out" = "$DBUS_SESSION_BUS_ADDRESS" ] || fail "listing: ran on bus $out"

# The command's exit status is the launcher's.
"$launcher" bash -c 'exit 7' 2>/dev/null
status=$?
[ "$status" = 7 ] || fail "exit status: $status, not 7"

# Many at once: each one starts, and no two share a display.
runs=12
for i in $(seq "$runs"); do
  "$launcher" bash -c "$probe" >"$TMPDIR/parallel-$i.out" 2>"$TMPDIR/parallel-$i.err" &
done
wait
displays=()
for i in $(seq "$runs"); do
  out="$(cat "$TMPDIR/parallel-$i.out")"
  [ "$(value x "$out")" = up ] && [ "$(value keyring "$out")" = unlocked ] ||
    fail "parallel run $i: $(tr '\n' ' ' <<<"$out") $(cat "$TMPDIR/parallel-$i.err")"
  displays+=("$(value display "$out")")
  rm -f "$TMPDIR/parallel-$i.out" "$TMPDIR/parallel-$i.err"
done
distinct="$(printf '%s\n' "${displays[@]}" | sort -u | wc -l)"
[ "$distinct" = "$runs" ] || fail "parallel: $distinct distinct displays for $runs runs"

# Nothing of any run is left in the temporary folder.
left="$(ls -A "$TMPDIR")"
[ -z "$left" ] || fail "left behind: $left"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "with-desktop: all checks passed"

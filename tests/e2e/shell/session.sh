#!/bin/sh
# Runs inside xvfb-run and dbus-run-session: starts the window manager and, once it
# manages the screen, records the session's environment in "$1/env" for the test.
dir="$1"
{
  printf 'DISPLAY=%s\n' "$DISPLAY"
  printf 'XAUTHORITY=%s\n' "$XAUTHORITY"
  printf 'DBUS_SESSION_BUS_ADDRESS=%s\n' "$DBUS_SESSION_BUS_ADDRESS"
} > "$dir/env.tmp"
exec openbox --sm-disable --startup "mv $dir/env.tmp $dir/env"

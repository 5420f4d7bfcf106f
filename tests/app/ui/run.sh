#!/bin/sh
# Runs the window tests under a virtual display and a private session bus.
# On a developer machine without the tools they are skipped (status 77); with
# CI set a missing tool fails them.
# The first argument names the test file (window.test.mjs by default).
tests="$(dirname "$0")/${1:-window.test.mjs}"
for tool in xvfb-run dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon WebKitWebDriver xdotool import node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "ui tests: $tool is missing (scripts/install-deps installs it)"
    [ -n "$CI" ] && exit 1
    exit 77
  fi
done
exec xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" dbus-run-session -- \
  env WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  node --test "$tests"

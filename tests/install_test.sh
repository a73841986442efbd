#!/bin/sh
# The installed tree, as make install puts it: installs the build stripped
# into a temporary DESTDIR and checks that every file is where the units
# expect it (the settings file too, kept by a second install), and that each program's --help and manual page name the same
# options; then has systemd-analyze verify the units and rate the
# service's hardening, where systemd-analyze exists.
#   install_test.sh BUILD_DIR PREFIX UNIT_DIR DEFAULTS_FILE
set -eu
build=$1
prefix=$2
unit_dir=$3
defaults=$4
case $unit_dir in /*) ;; *) unit_dir=$prefix/$unit_dir ;; esac

root=$(mktemp -d "${TMPDIR:-/tmp}/value-install-test-XXXXXX")
trap 'rm -rf "$root"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" --strip >/dev/null

for program in value-server value-client value-store; do
  [ -x "$root$prefix/bin/$program" ] || fail "$prefix/bin/$program is not installed"
  "$root$prefix/bin/$program" --version | grep -q "^$program [0-9]" ||
    fail "$program --version does not give its version"
  if readelf -S -W "$root$prefix/bin/$program" | grep -q -e ' \.symtab ' -e ' \.debug_'; then
    fail "$prefix/bin/$program is not stripped"
  fi
  page=$root$prefix/share/man/man1/$program.1
  [ -f "$page" ] || fail "no manual page $prefix/share/man/man1/$program.1"
  if command -v man >/dev/null 2>&1; then
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
      fail "man -l $program.1 fails"
    [ -z "$out" ] || fail "man -l $program.1: $out"
  fi
  # --help and the manual page name the same options.
  help_options=$("$root$prefix/bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
  page_options=$(grep -o '\\-[a-z][a-z-]*' "$page" | sed 's/^\\/-/' | sort -u)
  [ "$help_options" = "$page_options" ] ||
    fail "$program --help names $(echo $help_options), its manual page $(echo $page_options)"
done

service=$root$unit_dir/value-server.service
socket=$root$unit_dir/value-server.socket
[ -f "$service" ] || fail "no unit $unit_dir/value-server.service"
[ -f "$socket" ] || fail "no unit $unit_dir/value-server.socket"
exec_start=$(sed -n 's/^ExecStart=//p' "$service")
[ "$exec_start" = "$prefix/bin/value-server" ] ||
  fail "the service runs '$exec_start', not the installed $prefix/bin/value-server with the socket's sockets"
grep -q '^Environment=STORE_CIPHER_KEY_FILE=%d/store-key$' "$service" || fail "the service passes no key file"
grep -q '^LoadCredential=store-key:/' "$service" || fail "the service loads no key credential"
grep -q '^WatchdogSec=' "$service" || fail "the service has no WatchdogSec="

# The settings file the service reads (a missing one is no error), as
# installed: every setting commented out.
grep -qx "EnvironmentFile=-$defaults" "$service" ||
  fail "the service does not read its settings from $defaults (EnvironmentFile=-$defaults)"
[ -f "$root$defaults" ] || fail "no settings file $defaults"
set_lines=$(grep -v -e '^#' -e '^$' "$root$defaults" || true)
[ -z "$set_lines" ] || fail "$defaults sets something: $set_lines"
grep -q '^#VALUE_METRICS=' "$root$defaults" || fail "$defaults has no VALUE_METRICS"
# An operator's settings file is kept by the next make install.
echo 'VALUE_EVALUATORS=3' >"$root$defaults"
DESTDIR=$root cmake --install "$build" >/dev/null
[ "$(cat "$root$defaults")" = 'VALUE_EVALUATORS=3' ] || fail "make install replaced $defaults"

if command -v systemd-analyze >/dev/null 2>&1; then
  # verify wants the programs it names to exist: point the copy at the tree.
  mkdir "$root/verify"
  sed "s|^ExecStart=$prefix/bin/|ExecStart=$root$prefix/bin/|" "$service" >"$root/verify/value-server.service"
  cp "$socket" "$root/verify/"
  out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
          "$root/verify/value-server.service" "$root/verify/value-server.socket" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  # The service's exposure, 1.0 of 10 today ("OK"); a lost hardening line
  # shows as a higher figure.
  if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
    out=$(systemd-analyze security --offline=yes --threshold=15 "$root/verify/value-server.service" 2>&1) ||
      fail "systemd-analyze security rates the service above 1.5: $(echo "$out" | tail -n 1)"
  fi
else
  echo "install test: no systemd-analyze here; the units were not verified"
fi

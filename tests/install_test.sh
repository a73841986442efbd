#!/bin/sh
# The installed tree: installs the build into a temporary DESTDIR and checks
# that every file is where the systemd unit expects it; then has
# systemd-analyze verify the unit, where systemd-analyze exists.
#   install_test.sh BUILD_DIR PREFIX UNIT_DIR
set -eu
build=$1
prefix=$2
unit_dir=$3
case $unit_dir in /*) ;; *) unit_dir=$prefix/$unit_dir ;; esac

root=$(mktemp -d "${TMPDIR:-/tmp}/value-install-test-XXXXXX")
trap 'rm -rf "$root"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" >/dev/null

for program in value-server value-client value-store; do
  [ -x "$root$prefix/bin/$program" ] || fail "$prefix/bin/$program is not installed"
  "$root$prefix/bin/$program" --version | grep -q "^$program [0-9]" ||
    fail "$program --version does not give its version"
  page=$root$prefix/share/man/man1/$program.1
  [ -f "$page" ] || fail "no manual page $prefix/share/man/man1/$program.1"
  if command -v man >/dev/null 2>&1; then
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || fail "man -l $program.1 fails"
    [ -z "$out" ] || fail "man -l $program.1: $out"
  fi
done

unit=$root$unit_dir/value-server.service
[ -f "$unit" ] || fail "no unit $unit_dir/value-server.service"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ "$exec_start" = "$prefix/bin/value-server" ] ||
  fail "the unit runs $exec_start, not the installed $prefix/bin/value-server"
grep -q '^Environment=STORE_CIPHER_KEY_FILE=%d/store-key$' "$unit" || fail "the unit passes no key file"
grep -q '^LoadCredential=store-key:/' "$unit" || fail "the unit loads no key credential"

if command -v systemd-analyze >/dev/null 2>&1; then
  # verify wants the programs it names to exist: point the copy at the tree.
  mkdir "$root/verify"
  sed "s|^ExecStart=$prefix/bin/|ExecStart=$root$prefix/bin/|" "$unit" >"$root/verify/value-server.service"
  out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$root/verify/value-server.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
else
  echo "install test: no systemd-analyze here; the unit was not verified"
fi

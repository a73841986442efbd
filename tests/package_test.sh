#!/bin/sh
# The Debian packages that make package built: installed with dpkg into a
# temporary root (as root or not; the programs run with the host's
# libraries), their files listed and checked against the layout, the
# settings file a conffile that the service reads, the package built from
# tracked files only, the maintainer scripts' restarts on an upgrade (the
# service, never the socket unit), the programs stripped with their debug symbols in value-server-dbgsym, the
# store key of a new installation made once and then left alone, and
# lintian's verdict (no errors).
#   package_test.sh PACKAGE_DIR
set -eu
dir=$1
fail() { echo "package test: $*" >&2; exit 1; }

deb=$(ls "$dir"/value-server_*.deb) || fail "no value-server_*.deb in $dir (make package)"
dbgsym=$(ls "$dir"/value-server-dbgsym_*.deb) || fail "no value-server-dbgsym_*.deb in $dir"
changes=$(ls "$dir"/value-server_*.changes) || fail "no .changes in $dir"
version=$(dpkg-deb -f "$deb" Version)

root=$(mktemp -d "${TMPDIR:-/tmp}/value-package-test-XXXXXX")
scripts=$root.scripts
trap 'rm -rf "$root" "$root.out" "$scripts"' EXIT
# An empty dpkg database; no unit is started or stopped from this root
# (deb-systemd-invoke asks the root's policy-rc.d).
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/sbin"
: >"$root/var/lib/dpkg/status"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
# dpkg's output (the maintainer scripts' too) is left in $root.out.
in_root() {
  PATH=$PATH:/usr/sbin:/sbin dpkg --root="$root" --log=/dev/null --force-not-root \
    --force-script-chrootless --force-depends "$@" >"$root.out" 2>&1 ||
    { cat "$root.out" >&2; fail "dpkg $*"; }
}
# The lines a maintainer script of the package wrote to dpkg's output.
said() { grep '^value-server: ' "$root.out" || true; }

# The package is built from what git tracks and nothing else (no key file,
# store or lock lying in the checkout): build-package.sh lists what it
# copied.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$dir/copied-files.txt" ] && git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  untracked=$(git -C "$top" ls-files | LC_ALL=C sort | LC_ALL=C comm -13 - "$dir/copied-files.txt")
  [ -z "$untracked" ] || fail "the package was built from files git does not track: $untracked"
fi

in_root -i "$deb" "$dbgsym"
[ "$(said | wc -l)" -eq 1 ] && said | grep -q 'made a new store key' ||
  fail "the first installation does not say in one line that it made a key: $(said)"

# The layout: exactly these files.
expected="/etc/default/value-server
/lib/systemd/system/value-server.service
/lib/systemd/system/value-server.socket
/usr/bin/value-client
/usr/bin/value-server
/usr/bin/value-store
/usr/share/doc/value-server/README.md.gz
/usr/share/doc/value-server/bench/results/load.csv
/usr/share/doc/value-server/bench/results/load.svg
/usr/share/doc/value-server/changelog.gz
/usr/share/doc/value-server/copyright
/usr/share/doc/value-server/doc/benchmarks.md.gz
/usr/share/doc/value-server/doc/design.md.gz
/usr/share/doc/value-server/doc/operating.md.gz
/usr/share/doc/value-server/doc/replication.md.gz
/usr/share/doc/value-server/doc/security.md.gz
/usr/share/doc/value-server/doc/store_format.md.gz
/usr/share/doc/value-server/examples/value-server-tls.socket.example
/usr/share/man/man1/value-client.1.gz
/usr/share/man/man1/value-server.1.gz
/usr/share/man/man1/value-store.1.gz"
dpkg --root="$root" -L value-server | while IFS= read -r f; do
  [ -f "$root$f" ] && echo "$f"; done | sort >"$root/files"
echo "$expected" >"$root/expected"
echo "value-server $version:"
sed 's/^/  /' "$root/files"
diff "$root/expected" "$root/files" >&2 || fail "the files are not the expected layout (diff above)"

# Stripped programs whose debug symbols are in value-server-dbgsym under
# their build id; each runs and names the package's version.
for program in value-server value-client value-store; do
  binary=$root/usr/bin/$program
  sections=$(readelf -S -W "$binary")
  if echo "$sections" | grep -q -e ' \.symtab ' -e ' \.debug_'; then
    fail "$program is not stripped"
  fi
  id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
  rest=${id#??}
  [ -f "$root/usr/lib/debug/.build-id/${id%"$rest"}/$rest.debug" ] ||
    fail "no debug symbols for $program (build id $id) in value-server-dbgsym"
  [ "$("$binary" --version)" = "$program $version" ] ||
    fail "$program --version does not name the package's version $version"
done

# The units run the installed server and are enabled: the socket, and the
# service that loads the store at boot.
grep -q '^ExecStart=/usr/bin/value-server$' "$root/lib/systemd/system/value-server.service" ||
  fail "the service does not run /usr/bin/value-server with the socket unit's sockets"
grep -qx 'EnvironmentFile=-/etc/default/value-server' "$root/lib/systemd/system/value-server.service" ||
  fail "the service does not read /etc/default/value-server (EnvironmentFile=-/etc/default/value-server)"
grep -q '^WatchdogSec=' "$root/lib/systemd/system/value-server.service" ||
  fail "the service has no WatchdogSec="
# The settings file is a conffile (dpkg keeps an operator's changes), with
# every setting commented out.
dpkg-deb -I "$deb" conffiles 2>/dev/null | grep -qx /etc/default/value-server ||
  fail "/etc/default/value-server is not a conffile of the package"
set_lines=$(grep -v -e '^#' -e '^$' "$root/etc/default/value-server" || true)
[ -z "$set_lines" ] || fail "/etc/default/value-server sets something: $set_lines"
[ -L "$root/etc/systemd/system/sockets.target.wants/value-server.socket" ] ||
  fail "value-server.socket is not enabled"
[ -L "$root/etc/systemd/system/multi-user.target.wants/value-server.service" ] ||
  fail "value-server.service is not enabled"

# The maintainer scripts' systemd calls, where systemd runs: with stand-ins
# for deb-systemd-invoke, deb-systemd-helper and systemctl that only write
# down their arguments, and the scripts' test for systemd
# (/run/systemd/system, and DPKG_ROOT empty) pointed at a folder of the
# test's own. An upgrade restarts the service alone and never stops or
# restarts the socket unit (whose sockets keep connections waiting); a first
# installation starts both and restarts nothing.
mkdir -p "$scripts/control" "$scripts/bin" "$scripts/run-systemd"
dpkg-deb -e "$deb" "$scripts/control"
for tool in deb-systemd-invoke deb-systemd-helper systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$scripts/calls" >"$scripts/bin/$tool"
  chmod +x "$scripts/bin/$tool"
done
run_script() {  # NAME ARGUMENT...: the calls it made, in $scripts/calls
  name=$1
  shift
  [ -f "$scripts/control/$name" ] || return 0
  grep -q '/run/systemd/system' "$scripts/control/$name" ||
    fail "the $name no longer tests /run/systemd/system: the test must follow it"
  sed -e "s|/run/systemd/system|$scripts/run-systemd|g" \
    -e 's|\[ -z "${DPKG_ROOT:-}" \]|true|g' "$scripts/control/$name" >"$scripts/$name"
  : >"$scripts/calls"
  DPKG_ROOT=$root PATH=$scripts/bin:$PATH sh "$scripts/$name" "$@" >/dev/null 2>&1 ||
    fail "the $name fails with $*"
}
invoked() { sed -n 's/^deb-systemd-invoke //p' "$scripts/calls"; }
[ ! -f "$scripts/control/preinst" ] || ! grep -q 'deb-systemd-invoke' "$scripts/control/preinst" ||
  fail "the preinst stops units"
run_script prerm upgrade "$version"
[ -z "$(invoked)" ] || fail "the prerm of an upgrade invokes: $(invoked)"
run_script postinst configure 1.0.0
echo "$(invoked)" | grep -qx 'restart value-server.service' ||
  fail "the postinst of an upgrade does not restart value-server.service alone: $(invoked)"
! invoked | grep -E '^(restart|stop|try-restart|reload-or-restart)' | grep -q 'value-server.socket' ||
  fail "the postinst of an upgrade restarts or stops value-server.socket: $(invoked)"
run_script postinst configure
! invoked | grep -q '^restart' || fail "the postinst of a first installation restarts: $(invoked)"
invoked | grep -q '^start.*value-server.socket' ||
  fail "the postinst of a first installation does not start value-server.socket: $(invoked)"

# The key: made by the first installation, random, root's only; kept by a
# reinstallation and by purge; not made beside an existing store, which one
# line says.
key=$root/etc/value-server/store.key
[ "$(stat -c '%a %s' "$key" 2>/dev/null)" = "600 33" ] ||
  fail "no key of 32 characters and mode 0600 in /etc/value-server/store.key"
[ "$(stat -c %a "$root/etc/value-server")" = 700 ] || fail "/etc/value-server is not mode 0700"
first=$(cat "$key")
in_root -i "$deb"
[ -z "$(said)" ] || fail "reinstalling with the key in place says: $(said)"
[ "$(cat "$key")" = "$first" ] || fail "reinstalling replaced the key"
in_root --purge value-server-dbgsym value-server
[ "$(cat "$key")" = "$first" ] || fail "purge removed the key"
rm "$key"
mkdir -p "$root/var/lib/private/value-server"
: >"$root/var/lib/private/value-server/db.qeldb"
in_root -i "$deb"
[ ! -e "$key" ] || fail "a key was made beside an existing store"
[ "$(said | wc -l)" -eq 1 ] && said | grep -q 'made no new key' ||
  fail "installing beside a store without its key does not say so in one line: $(said)"

if command -v lintian >/dev/null 2>&1; then
  out=$(lintian --fail-on error "$changes" 2>&1) || status=$?
  out=$(echo "$out" | grep -v '^running with root privileges' || true)
  echo "lintian: ${out:-no tags}"
  [ "${status:-0}" -eq 0 ] || fail "lintian reports errors"
else
  echo "package test: lintian is not installed; the packages were not checked by it"
fi
echo "package test: passed"

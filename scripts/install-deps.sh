#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is
# missing: with apt-get when run as root, otherwise it names the command to
# run and fails.
#   install-deps.sh [--with-tests] [--with-fuzz] [--with-package]
set -euo pipefail

# libseccomp-dev: the evaluator's system-call filter; libsystemd-dev: socket
# activation and readiness; libacl1-dev: key files readable through a POSIX
# ACL; libssl-dev: TLS in the server and value-client (OpenSSL 3);
# liblzma-dev: the CRC-64 of store files for replication. That is all the
# three programs need (make run, make install, make package).
packages=(cmake make g++ pkg-config liblua5.2-dev libseccomp-dev libsystemd-dev libacl1-dev libssl-dev liblzma-dev)
for option in "$@"; do
  case $option in
    # GoogleTest, to build the tests; the programs they run: setfacl,
    # systemd-socket-activate, openssl, whose commands make the README's
    # small CA, and ip, tc and nft, with which the replication tests (as
    # root) make network namespaces of their own and cut or slow the link.
    # promtool, for the metrics test, is taken from Debian's prometheus
    # package without installing it (fetch-promtool.sh).
    --with-tests) packages+=(libgtest-dev acl systemd openssl iproute2 nftables) ;;
    --with-fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # make package and its test: dpkg-buildpackage, debhelper, lintian.
    --with-package) packages+=(dpkg-dev debhelper lintian) ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "These Debian packages are missing: ${missing[*]}" >&2
  echo "Install them with:  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Puts promtool, which checks the server's metrics page, into DIR for the
# tests, unless one is already on PATH or in DIR:
#   fetch-promtool.sh DIR
# promtool comes from Debian's prometheus package. Installing that package
# would start a Prometheus server and pull in its web assets, so the package
# is only downloaded and promtool alone (one static program) taken from it.
# Without the archive the metrics page check is skipped, and this says so;
# it never fails the build.
set -uo pipefail
dir=$1
if command -v promtool >/dev/null 2>&1 || [ -x "$dir/promtool" ]; then exit 0; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
download() {
  # As root, apt's download sandbox user could not write into a private
  # temporary folder; the download runs as root instead.
  local options=()
  [ "$(id -u)" -eq 0 ] && options=(-o APT::Sandbox::User=root)
  (cd "$work" && apt-get download -qq "${options[@]}" prometheus >/dev/null 2>&1)
}
if ! download; then
  # A fresh machine may not have the archive's lists yet.
  [ "$(id -u)" -eq 0 ] && apt-get update -qq >/dev/null 2>&1 && download
fi
deb=$(ls "$work"/prometheus_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ] || ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./usr/bin/promtool; then
  echo "promtool: not on PATH and Debian's prometheus package could not be downloaded;" \
       "the metrics page check is skipped" >&2
  exit 0
fi
mkdir -p "$dir" && mv "$work/usr/bin/promtool" "$dir/promtool"
echo "promtool: taken from $(basename "$deb") into $dir"

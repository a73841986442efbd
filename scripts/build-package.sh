#!/usr/bin/env bash
# Builds the Debian packages (value-server and value-server-dbgsym) into
# OUT_DIR with dpkg-buildpackage, from a copy of the checkout inside OUT_DIR:
# the build's own files (debian/value-server/, obj-*/, the .deb that
# dpkg-buildpackage writes beside the source folder) never land in the
# checkout. The tests are not run in the package build (make test runs them).
#   build-package.sh OUT_DIR [JOBS]
set -euo pipefail
out=$1
jobs=${2:-2}
top=$(cd "$(dirname "$0")/.." && pwd)

version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src=$out/value-server-$version
mkdir -p "$out"
rm -rf "$out"/value-server[-_]*
mkdir "$src"

# The copy: what git tracks or would track (ignored build folders left out),
# as it is in the working tree; without git, everything but build*/.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    tar -C "$top" --null --ignore-failed-read -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$top" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$src" -xf -
fi

(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
   dpkg-buildpackage --build=binary --no-sign -Pnocheck)
rm -rf "$src"
echo "Debian packages in $out:"
ls -1 "$out"/*.deb

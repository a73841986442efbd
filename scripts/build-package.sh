#!/usr/bin/env bash
# Builds the Debian packages (value-server and value-server-dbgsym) into
# OUT_DIR with dpkg-buildpackage, from a copy of the tracked files inside
# OUT_DIR: the files git tracks (as the working tree has them, so a change
# not yet committed is built too), and nothing else. A key file, a store, a
# lock or anything else lying in the checkout never reaches the package
# build; nor do the build's own files (debian/value-server/, obj-*/, the .deb
# that dpkg-buildpackage writes beside the source folder) land in the
# checkout. Without git (an unpacked source tarball), the copy leaves out
# what .gitignore names. The tests are not run in the package build (make
# test runs them).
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

# The copy. A tracked file deleted in the working tree is left out.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached |
    tar -C "$top" --null --ignore-failed-read --no-recursion -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$top" --exclude-vcs --exclude-vcs-ignores --exclude='./build*' -cf - . |
    tar -C "$src" -xf -
fi

# What was copied, for the package test to hold to what git tracks.
(cd "$src" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort) >"$out/copied-files.txt"

(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
   dpkg-buildpackage --build=binary --no-sign -Pnocheck)
rm -rf "$src"
echo "Debian packages in $out:"
ls -1 "$out"/*.deb

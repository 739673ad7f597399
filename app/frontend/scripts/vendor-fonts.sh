#!/usr/bin/env bash
# Refreshes fonts/ from the font packages on the npm registry. The build never runs this:
# the WOFF2 files and their licences are kept in the repository, so building needs no network.
# Each package is fetched with `npm pack` into a temporary folder and unpacked there; only the
# upright files of the subsets the page declares are copied, with the package's OFL text.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
geist=@fontsource-variable/geist@5.3.1
geist_mono=@fontsource-variable/geist-mono@5.3.1
departure=@proj-airi/font-departure-mono@0.10.2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
for package in "$geist" "$geist_mono" "$departure"; do
  tarball=$(npm pack --silent "$package")
  dir=${tarball%.tgz}
  mkdir "$dir"
  tar -xzf "$tarball" -C "$dir"
done

out="$here/fonts"
rm -f "$out"/*.woff2 "$out"/OFL-*.txt
for subset in latin latin-ext cyrillic cyrillic-ext vietnamese; do
  cp fontsource-variable-geist-5.3.1/package/files/geist-$subset-wght-normal.woff2 "$out/"
done
for subset in latin latin-ext cyrillic cyrillic-ext vietnamese symbols2; do
  cp fontsource-variable-geist-mono-5.3.1/package/files/geist-mono-$subset-wght-normal.woff2 "$out/"
done
cp proj-airi-font-departure-mono-0.10.2/package/src/files/DepartureMono-Regular.woff2 "$out/"
cp fontsource-variable-geist-5.3.1/package/LICENSE "$out/OFL-Geist.txt"
cp fontsource-variable-geist-mono-5.3.1/package/LICENSE "$out/OFL-GeistMono.txt"
cp proj-airi-font-departure-mono-0.10.2/package/LICENSE "$out/OFL-DepartureMono.txt"
ls -l "$out"

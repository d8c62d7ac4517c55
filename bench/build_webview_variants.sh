#!/bin/sh
# Builds the application once per web view setting under trial, from a copy of the working tree,
# so the product keeps no switch for it. Each variant lands beside the others in OUT/build/bin,
# where it finds the build's resource folder as the real program does.
#   bench/build_webview_variants.sh OUT [label=CACHE_MODEL:HW_POLICY ...]
# CACHE_MODEL and HW_POLICY are the enum suffixes, for example DOCUMENT_VIEWER:NEVER.
set -eu
out=${1:?usage: build_webview_variants.sh OUT [label=CACHE_MODEL:HW_POLICY ...]}
shift
[ $# -gt 0 ] || set -- viewer-never=DOCUMENT_VIEWER:NEVER browser-never=WEB_BROWSER:NEVER \
  viewer-ondemand=DOCUMENT_VIEWER:ON_DEMAND viewer-always=DOCUMENT_VIEWER:ALWAYS
repo=$(cd "$(dirname "$0")/.." && pwd)
src="$out/src"
mkdir -p "$src"
# The working tree as it is, uncommitted edits included; the build and packages are not copied.
(cd "$repo" && tar --exclude=./build --exclude=./node_modules --exclude=./.git -cf - .) |
  (cd "$src" && tar -xf -)
ln -sfn "$repo/node_modules" "$src/node_modules"
cmake -S "$src" -B "$out/build" -DCORVANTA_BUILD_TESTS=OFF >/dev/null
shell="$src/src/shell/gtk/web_view.cpp"
cp "$shell" "$out/web_view.cpp.orig"
for variant in "$@"; do
  label=${variant%%=*}
  settings=${variant#*=}
  cache=${settings%%:*}
  policy=${settings#*:}
  sed -e "s/WEBKIT_CACHE_MODEL_[A-Z_]*/WEBKIT_CACHE_MODEL_$cache/" \
    -e "s/WEBKIT_HARDWARE_ACCELERATION_POLICY_[A-Z_]*/WEBKIT_HARDWARE_ACCELERATION_POLICY_$policy/" \
    "$out/web_view.cpp.orig" >"$shell"
  [ "$(grep -c "WEBKIT_CACHE_MODEL_$cache\b" "$shell")" = 1 ] || { echo "cache model not set once" >&2; exit 1; }
  [ "$(grep -c "WEBKIT_HARDWARE_ACCELERATION_POLICY_$policy\b" "$shell")" = 1 ] ||
    { echo "acceleration policy not set once" >&2; exit 1; }
  cmake --build "$out/build" -j2 --target corvanta >/dev/null
  cp "$out/build/bin/corvanta" "$out/build/bin/corvanta-$label"
  echo "$label $out/build/bin/corvanta-$label"
done
cp "$out/web_view.cpp.orig" "$shell"

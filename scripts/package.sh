#!/usr/bin/env bash
# Builds the Debian package corvanta_<version>_<arch>.deb and checks it with lintian.
#   scripts/package.sh [BUILD_DIR [CMAKE_OPTIONS...]]
# BUILD_DIR (default build-package) gets an optimised build for the prefix /usr, the one the
# package installs to, stripped when packed; CMAKE_OPTIONS are passed on (for example
# -DCORVANTA_ACCOUNT_URL=...). Does all set-up on a fresh Debian 12 machine first.
# The last line printed is the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=${1:-build-package}
shift || true
# Debian's hardening and optimisation flags, as its own packages are built with.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUNDLE_NODE=ON -DCORVANTA_REQUIRE_RELEASE=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
log=$(cd "$dir" && cpack -G DEB)
printf '%s\n' "$log"
deb=$(printf '%s\n' "$log" | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' | tail -n 1)
[ -f "$deb" ] || { echo "package: cpack made no .deb" >&2; exit 1; }
# Errors fail the build; warnings are shown.
lintian --fail-on error --info "$deb"
echo "package: $(stat -c %s "$deb") bytes, $(dpkg-deb -f "$deb" Installed-Size) KiB installed"
echo "$deb"

#!/usr/bin/env bash
# Builds the Debian packages with CPack into build-package/: sentinex (the
# headless agent, sentinexctl, the systemd service) and, when Qt 6 is there,
# sentinex-desktop. Dependencies come from dpkg-shlibdeps; lintian checks
# the packages and fails the script on errors. Extra arguments go to cmake
# (e.g. -DSENTINEX_GUI=OFF for the headless package alone).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --list core --list gui --list packaging
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DSENTINEX_WERROR=ON \
    -DSENTINEX_TESTS=OFF -DSENTINEX_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DSENTINEX_GUI=ON -DSENTINEX_PACKAGE_HOME=/var/lib/sentinex "$@"
cmake --build build-package -j2
rm -f build-package/*.deb
(cd build-package && cpack -G DEB)
for deb in build-package/*.deb; do
    echo "== lintian $deb"
    lintian --fail-on error "$deb"
done
ls -l build-package/*.deb

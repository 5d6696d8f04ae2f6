#!/usr/bin/env bash
# Installs a build into a machine root the way the product is installed: the installer
# host tvginstall runs the build's installation package (BIN_FOLDER/TVG4Exchange.msi,
# made by the build beside the files it installs). The package copies the programs and
# product libraries under C:\Program Files\TVG4Exchange of the root, registers the
# libraries, the engine host and its engines, the store plug-in, the SMTP filter sink
# and the service, and its custom actions write the default configuration from the
# install configuration document and switch protection on. A root that has the
# product already gets a repair: its configuration stays as it is.
#
#   scripts/install.sh BIN_FOLDER       (machine root: TVG_ROOT, default build/root)
#
# Libraries that exist only for the tests are never installed: the build lists them
# in BIN_FOLDER/test-libraries.txt, and the installer leaves them out.
# The installer's log: <root>/c/Windows/Temp/tvginstall.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:?usage: scripts/install.sh BIN_FOLDER}
bin=$(cd "$bin" && pwd)
export TVG_ROOT=${TVG_ROOT:-$PWD/build/root}
package="$bin/TVG4Exchange.msi"
if [[ ! -f $package || ! -x $bin/tvginstall ]]; then
  echo "install.sh: $package or its installer is missing: build the tvg_package target" >&2
  exit 1
fi
prog="$TVG_ROOT/c/Program Files/TVG4Exchange"
# Nothing of the installation is other users' to read: the programs and libraries are
# the owner's and the group's (administrators), the data the owner's alone. Others may
# only pass through the root to the endpoints, where the peer's credentials decide.
# The installer inherits the mask: the folders it makes are the owner's and group's.
umask 027
mkdir -p "$prog"
chmod 0711 "$TVG_ROOT"
chmod 0750 "$TVG_ROOT/c" "$TVG_ROOT/c/Program Files" "$prog"
log="$TVG_ROOT/c/Windows/Temp/tvginstall.log"
mkdir -p "$(dirname "$log")"
# The answers of the installation wizard: store protection and anti-spam filtering
# switched on (the custom actions switch them in the running service).
if ! "$bin/tvginstall" install "$package" --log "$log" \
     PROPCONFIRMASAVPROTECTION_ENABLEAV=1 PROPCONFIRMASAVPROTECTION_ENABLEAS=1; then
  echo "install.sh: the installation failed and was rolled back; its log: $log" >&2
  exit 1
fi

#!/usr/bin/env bash
# The main job: builds the release preset, installs the system into a machine root
# (scripts/install.sh: the programs and product libraries under
# C:\Program Files\TVG4Exchange of the root, the libraries and engines registered,
# the configuration written), registers its services (scripts/services.sh) and runs
# them in the foreground under the service supervisor (tvgsc run-all): the service
# "QTVG4E", the mail store host watching a demo Maildir, and rspamd and the SMTP
# host once they are installed. A crashed one is started again. Ctrl-C stops them
# all, dependents first, and leaves no process and no shared memory behind.
#
# Started again while it runs for the same root, it says so and changes nothing.
#
#   TVG_ROOT   machine root to install into (default: build/root)
set -euo pipefail
cd "$(dirname "$0")/.."
export TVG_ROOT=${TVG_ROOT:-$PWD/build/root}
mkdir -p "$TVG_ROOT/svc"

# One run per root from the build on: this lock stays with the supervisor (it
# inherits the descriptor), and the supervisor's own lock tells of one started by hand.
exec 9>>"$TVG_ROOT/svc/run.lock"
if ! flock -n 9 || ! flock -n "$TVG_ROOT/svc/supervisor.lock" true; then
  echo "run.sh: the system already runs for the machine root $TVG_ROOT; nothing was changed." >&2
  exit 3
fi

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

bin=$PWD/build/release/bin
prog="$TVG_ROOT/c/Program Files/TVG4Exchange"
scripts/install.sh "$bin"
# Registers the services; leaves demo_maildir and the rest of its settings set here,
# for welcome.sh.
. scripts/services.sh

# Writes the demo files and says where to send mail and where it lands.
. scripts/welcome.sh
exec "$prog/tvgsc" run-all

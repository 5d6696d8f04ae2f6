#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not installed
# yet. Safe to run again: with nothing missing it touches nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$here/packages.txt"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Postfix is here for the tests' own instances (and its smtp-source/smtp-sink); the
# system instance the package may have started must not hold port 25.
if command -v postfix >/dev/null 2>&1; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
    "${sudo_cmd[@]}" systemctl disable --now postfix >/dev/null 2>&1 || true
  fi
  if "${sudo_cmd[@]}" postfix status >/dev/null 2>&1; then
    "${sudo_cmd[@]}" postfix stop >/dev/null 2>&1 || true
  fi
fi

# Debian starts its own rspamd when the package is installed; it would hold the port
# of the product's rspamd (outside/spamfilter/rspamd), which the product runs itself.
if command -v systemctl >/dev/null && systemctl is-enabled --quiet rspamd 2>/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" systemctl disable --now rspamd || true
fi

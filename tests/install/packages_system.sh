#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# packages_system.sh - the Debian packages installed on this machine as an
# administrator would use them (needs root; exits 77 otherwise, or when one
# of the packages is installed already):
#   install all of them (the -dbgsym ones too): the service user, its state
#   folder; the unit's command run as the service user with the unit's
#   rights (no new privileges, no capabilities, its limits where this
#   machine lets them be raised); an upgrade to the bumped version with a
#   host running keeps the retain file and the edited defaults file and
#   names the host left on the old program; `dpkg -r` stops a running host
#   cleanly; `dpkg -P` leaves no enable link, removes the credentials of
#   the web panel and keeps the retained data and the audit trail, saying so.
# Everything it installed or made is removed again at the end.
#   packages_system.sh OUT   (OUT of packages_build.sh)
set -euo pipefail
out=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root: skipped"; exit 77; }
ours=(libplc-module1 libplc-module1-dbgsym libplc-module-dev plc-module-common plc-host plc-host-dbgsym)
for package in "${ours[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "$package is installed on this machine already: skipped"
    exit 77
  fi
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plc-system.XXXXXX")
had_user=no had_state=no
getent passwd plc-host >/dev/null && had_user=yes
[ -e /var/lib/plc-host ] && had_state=yes
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  flock /tmp/apt.lock dpkg --purge "${ours[@]}" >/dev/null 2>&1 || true
  rm -f /etc/systemd/system/multi-user.target.wants/plc-host.service
  [ "$had_state" = yes ] || rm -rf /var/lib/plc-host
  if [ "$had_user" = no ] && getent passwd plc-host >/dev/null; then
    userdel plc-host 2>/dev/null || true
    getent group plc-host >/dev/null && groupdel plc-host 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
dpkg_() { flock /tmp/apt.lock dpkg "$@" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg $*"; }; }

# ---- install ----------------------------------------------------------------
dpkg_ -i "$out"/1/*.deb
getent passwd plc-host >/dev/null || fail "no service user"
[ "$(stat -c '%U %G %a' /var/lib/plc-host)" = "plc-host plc-host 750" ] ||
  fail "/var/lib/plc-host is $(stat -c '%U %G %a' /var/lib/plc-host)"
pkg-config --cflags --libs plc_module | grep -qx -- ' *-lplc_module *' ||
  fail "pkg-config flags '$(pkg-config --cflags --libs plc_module)' name system folders"
echo "installed: service user, /var/lib/plc-host (plc-host, 0750), pkg-config leaves system folders out"

# The unit's command as systemd would start it: its user, its folder, its
# options file, no new privileges and no capabilities, its limits.
limits=(prlimit --rtprio=99 --memlock=unlimited --)
rt_options=(--rt-priority 80 --lock-memory)
if ! prlimit --rtprio=99 --memlock=unlimited -- true 2>/dev/null; then
  echo "this machine does not let its limits be raised (no CAP_SYS_RESOURCE): FIFO and locked memory not tried"
  limits=() rt_options=()
fi
unit_command() { # extra options...
  local exec_start options
  exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/plc-host.service)
  options=$(. /etc/default/plc-host && echo "$PLC_HOST_OPTIONS")
  exec_start=${exec_start/\$PLC_HOST_OPTIONS/$options}
  # shellcheck disable=SC2086 # the unit splits its command line on blanks
  (cd /var/lib/plc-host && exec "${limits[@]}" setpriv --reuid=plc-host --regid=plc-host --clear-groups \
     --no-new-privs --bounding-set=-all --inh-caps=-all -- $exec_start "$@")
}
unit_command --cold "${rt_options[@]}" --for 1s </dev/null >"$scratch/run1.out" 2>&1 ||
  { cat "$scratch/run1.out"; fail "the unit's command failed as the service user"; }
! grep -q 'refused' "$scratch/run1.out" || { cat "$scratch/run1.out"; fail "real-time options refused under the unit's limits"; }
[ -s /var/lib/plc-host/retain_buffer_file ] || fail "no retain file in /var/lib/plc-host"
echo "the unit's command ran as plc-host${rt_options:+ with ${rt_options[*]}}"

# ---- upgrade, with a host running ------------------------------------------
echo '# edited by the administrator' >>/etc/default/plc-host
unit_command </dev/null >"$scratch/running.out" 2>&1 &
host_pid=$!
for _ in $(seq 150); do grep -q running "$scratch/running.out" && break; sleep 0.1; done
grep -q running "$scratch/running.out" || { cat "$scratch/running.out"; fail "the service host did not start"; }
dpkg_ -i "$out"/2/*.deb
sed 's/^/upgrade: /' "$scratch/dpkg.log" | grep -E 'plc-host:|libplc-module1:' || true
[ "$(dpkg-query -W -f='${Version}' plc-host)" = "$(dpkg-deb -f "$(ls "$out"/2/plc-host_*.deb)" Version)" ] ||
  fail "plc-host not upgraded"
grep -qx '# edited by the administrator' /etc/default/plc-host || fail "the upgrade lost the edited defaults file"
named=$(sed -n 's/^plc-host: still running the replaced program: process \([0-9 ]*\)- .*/\1/p' "$scratch/dpkg.log")
[ -n "$named" ] || { cat "$scratch/dpkg.log"; fail "the upgrade did not name the host left running"; }
for pid in $named; do
  [ "$(readlink "/proc/$pid/exe")" = "/usr/bin/plc-host (deleted)" ] || fail "the upgrade named process $pid, no old plc-host"
done

# ---- remove stops the running host ------------------------------------------
dpkg_ -r plc-host plc-host-dbgsym
wait "$host_pid" || { cat "$scratch/running.out"; fail "the host did not end cleanly on dpkg -r"; }
host_pid=""
grep -q stopped "$scratch/running.out" || { cat "$scratch/running.out"; fail "no clean stop"; }
[ -s /var/lib/plc-host/retain_buffer_file ] || fail "the retain file went with dpkg -r"
echo "dpkg -r: the running host stopped cleanly, the retain file stayed"

# ---- the retain file survives into the next installed version --------------
dpkg_ -i "$out"/2/plc-host_*.deb
unit_command --for 1s </dev/null >"$scratch/run2.out" 2>&1 || { cat "$scratch/run2.out"; fail "second run"; }
grep -q 'retain: values restored from retain_buffer_file' "$scratch/run2.out" ||
  { cat "$scratch/run2.out"; fail "the retain file kept over upgrade and removal was not restored"; }
echo "upgrade and reinstall: the retain file restored, the edited defaults file kept"

# ---- purge: no enable link, no credentials; the data kept, with a note ------
link=/etc/systemd/system/multi-user.target.wants/plc-host.service
systemctl enable plc-host.service >/dev/null 2>&1 || { mkdir -p "${link%/*}"; ln -sf /lib/systemd/system/plc-host.service "$link"; }
[ -L "$link" ] || fail "could not enable the unit for the purge check"
state=/var/lib/plc-host
for credential in http-token http-users; do
  (umask 077 && echo secret >"$state/$credential")
done
echo '{"action":"write"}' >>"$state/audit.jsonl"
dpkg_ -P plc-host
[ ! -e "$link" ] && [ ! -L "$link" ] || fail "dpkg -P left $link"
[ ! -e /etc/default/plc-host ] || fail "dpkg -P left /etc/default/plc-host"
for credential in http-token http-users; do
  [ ! -e "$state/$credential" ] || fail "dpkg -P left the credential $state/$credential"
done
[ -s "$state/retain_buffer_file" ] && [ -s "$state/audit.jsonl" ] || fail "dpkg -P removed the retained data or the audit trail"
grep -F "plc-host: kept $state with the retained values and the audit trail" "$scratch/dpkg.log" |
  grep -qF "'rm -rf $state' removes them" || { cat "$scratch/dpkg.log"; fail "dpkg -P did not say what it kept and how to remove it"; }
echo "dpkg -P: no enable link, no defaults file, no credentials left; retain file and audit trail kept, with a note"

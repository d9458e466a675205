# What the scripts in scripts/ and the test runners in tests/ share (sourced,
# bash):
#
#   install_missing [APT_OPTION...] PACKAGE...
#       installs those of the Debian packages that are not installed yet
#       (one apt-get update, then apt-get install), as root through sudo
#       when not root already; waits up to 15 minutes for another apt or
#       dpkg to finish instead of failing at once.
#   as_root COMMAND...
#       runs the command as root (sudo when not root already).
#
#   checks NAME        starts a run of checks reported as "NAME: ...";
#   fail MESSAGE...    prints "NAME: MESSAGE" on standard error and
#                      records the failure ($check_status becomes 1);
#   summary [DETAIL]   prints the closing line, "NAME: all passed DETAIL" or
#                      "NAME: FAILED (N problem(s); first: MESSAGE) DETAIL",
#                      and returns $check_status;
#   finish [DETAIL]    summary, then exits with $check_status.

as_root() {
  if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# missing_packages PACKAGE...: those not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

install_missing() {
  local options=() missing=()
  while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do options+=("$1"); shift; done
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  apt_get update
  apt_get install -y --no-install-recommends "${options[@]}" "${missing[@]}"
}

check_name=$(basename "$0")
check_status=0
check_failures=()

checks() {
  check_name=$1
  check_status=0
  check_failures=()
}

fail() {
  echo "$check_name: $*" >&2
  check_failures+=("$*")
  check_status=1
}

summary() {
  local detail=${1:+ $1}
  if [ ${#check_failures[@]} -eq 0 ]; then
    echo "$check_name: all passed$detail"
    return 0
  fi
  echo "$check_name: FAILED (${#check_failures[@]} problem(s); first: ${check_failures[0]})$detail"
  return 1
}

finish() {
  summary "$@" || true
  exit "$check_status"
}

# The wine rig the Windows tests and the Windows demo share (sourced, bash):
# a private mount namespace whose /dev holds only what wine needs and the
# pseudo-terminals, so wine maps no COM port of its own and nothing can reach
# the machine's /dev/ttyS* (ttyS0 is the system console); a fresh WINEPREFIX;
# a virtual X display; Linux heater-sims whose links wine maps to COM ports
# (HKLM\Software\Wine\Ports).
#
#   source tests/windows/rig.sh
#   rig_enter "$0" "$@"        re-runs the caller in its own mount namespace
#   rig_setup [XVFB_SCREEN]    scratch folder, private /dev, display, prefix
#   start_sim NAME [OPTIONS]   heater-sim on $scratch/ports/NAME, log NAME.log
#   map_ports NAME=COMn ...    wine's COM ports to those simulators
#
# Sets scratch, linux_bin (heater-sim's folder, $RIG_LINUX_BIN) and the
# wine environment; everything is undone when the caller exits.

rig_enter() {
  if [ -z "${KALVENOR_PRIVATE_DEV:-}" ]; then
    exec unshare --mount --propagation private env KALVENOR_PRIVATE_DEV=1 "$@"
  fi
}

rig_pids=()
rig_cleanup() {
  for p in "${rig_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX=$scratch/prefix wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  umount -R -l /dev 2>/dev/null || true
  umount -R -l "$rig_devroot" 2>/dev/null || true
  rmdir "$rig_devroot" 2>/dev/null || true
  rm -rf "$scratch"
}

rig_setup() {
  local screen=${1:-1024x768x24}
  scratch=$(mktemp -d /tmp/kalvenor-wine.XXXXXX)
  # The private /dev is built in a folder of its own, never under scratch:
  # its bind mounts lead to the real devices, /dev/pts and /dev/shm, which a
  # recursive removal must not reach.
  rig_devroot=$(mktemp -d /tmp/kalvenor-dev.XXXXXX)
  trap rig_cleanup EXIT

  # The null, zero, random and terminal devices, the pseudo-terminals (ptmx
  # through pts, as in containers) and shared memory.
  mount -t tmpfs -o mode=755 kalvenor-dev "$rig_devroot"
  local n
  for n in null zero random urandom tty full; do
    touch "$rig_devroot/$n"
    mount --bind "/dev/$n" "$rig_devroot/$n"
  done
  ln -s pts/ptmx "$rig_devroot/ptmx"
  ln -s /proc/self/fd "$rig_devroot/fd"
  ln -s /proc/self/fd/0 "$rig_devroot/stdin"
  ln -s /proc/self/fd/1 "$rig_devroot/stdout"
  ln -s /proc/self/fd/2 "$rig_devroot/stderr"
  mkdir "$rig_devroot/pts" "$rig_devroot/shm"
  mount --bind /dev/pts "$rig_devroot/pts"
  mount --bind /dev/shm "$rig_devroot/shm"
  mount --rbind "$rig_devroot" /dev
  if ls /dev/ttyS* >/dev/null 2>&1; then echo "rig: /dev/ttyS* still visible" >&2; exit 1; fi

  export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export XDG_RUNTIME_DIR=$scratch/runtime XDG_CONFIG_HOME=$scratch/config HOME=$scratch/home
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$HOME" "$scratch/ports"
  chmod 700 "$XDG_RUNTIME_DIR" "$scratch/ports"
  # Wine's message loop (and so Qt's timers) needs a display driver: a
  # virtual X display of our own, on a free number Xvfb picks itself.
  Xvfb -displayfd 5 -nolisten tcp -screen 0 "$screen" 5>"$scratch/display" >/dev/null 2>&1 &
  rig_pids+=($!)
  for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
  [ -s "$scratch/display" ] || { echo "rig: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(head -n1 "$scratch/display")

  local start=$SECONDS
  wineboot -i >/dev/null 2>&1
  wineserver -w
  # Wine's own Tahoma and Marlett (fonts-wine), which this wine does not
  # find by itself: the window's font and the caption buttons' glyphs.
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  echo "wine prefix ready in $((SECONDS - start)) s"
}

# start_sim NAME [OPTIONS...]: a heater-sim whose link is ports/NAME and
# whose frame log is NAME.log; sim_pid[NAME] is its process.
declare -A sim_pid
start_sim() {
  local name=$1; shift
  rm -f "$scratch/ports/$name"
  "$linux_bin/heater-sim" --link "$scratch/ports/$name" "$@" >>"$scratch/$name.log" 2>>"$scratch/$name.err" &
  sim_pid[$name]=$!
  rig_pids+=($!)
  for _ in $(seq 100); do [ -e "$scratch/ports/$name" ] && return 0; sleep 0.05; done
  echo "rig: heater-sim $name did not start" >&2; cat "$scratch/$name.err" >&2; exit 1
}

# map_ports NAME=COMn...: each COM port to ports/NAME (which need not be a
# simulator's: any path). Restarts the wineserver, which reads the mapping
# when it starts.
map_ports() {
  local pair
  for pair in "$@"; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "${pair#*=}" /d "$scratch/ports/${pair%%=*}" /f >/dev/null 2>&1
  done
  wineserver -k; wineserver -w
}

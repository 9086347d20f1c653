#!/usr/bin/env bash
# Runs a command headless: inside its own Xvfb server (free display, 1920x1080x24), its own
# D-Bus session bus and an empty accessibility bus, gnome-keyring's secret service unlocked with a throwaway password
# (the "login" collection exists and is the default alias), and a private PulseAudio sound
# server: a null sink "Built-in Audio Analog Stereo" (sink `speakers`, the default output;
# its monitor carries whatever plays into it) and a 440 Hz sine source "Sine source at
# 440 Hz" (source `microphone`, the default input). Every run gets a fresh temporary
# HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR, so several runs
# can go on at once. The exit status is the command's. Quiet unless setting up fails.
#
#   tests/harness/session.sh COMMAND [ARGS...]
set -u

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

# Socket paths must stay short: fall back to /tmp under a deep TMPDIR.
base=${TMPDIR:-/tmp}
[ "${#base}" -gt 60 ] && base=/tmp
work=$(mktemp -d "$base/tallowmere-session.XXXXXX") || exit 1
xvfb_pid=
bus_pid=
a11y_bus_pid=
keyring_pid=
pulse_pid=
player_pid=
child_pid=

log="$work/session.log"
: >"$log"

cleanup() {
  local pid
  [ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
  # The bus runs in a process group of its own, with the services it started on demand.
  [ -n "$bus_pid" ] && kill -TERM -- "-$bus_pid" 2>/dev/null
  [ -n "$a11y_bus_pid" ] && kill "$a11y_bus_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  for pid in "$player_pid" "$pulse_pid" "$keyring_pid" "$a11y_bus_pid" "$bus_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}

fail() {
  echo "[session] $*" >&2
  if [ -s "$log" ]; then
    sed 's/^/[session] | /' "$log" >&2
  fi
  exit 1
}

on_signal() {
  local sig=$1 code=$2
  if [ -n "$child_pid" ]; then
    kill "-$sig" "$child_pid" 2>/dev/null
    wait "$child_pid" 2>/dev/null
  fi
  exit "$code"
}

trap cleanup EXIT
trap 'on_signal TERM 143' TERM
trap 'on_signal INT 130' INT
trap 'on_signal HUP 129' HUP

# A fresh home for everything the session starts.
export HOME="$work/home"
export XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$work" "$XDG_RUNTIME_DIR"

# Waits up to ~10 s for a condition (a command) to hold; 0 when it did.
wait_for() {
  local i
  for i in $(seq 1 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# (a) Xvfb on whatever display is free: it writes the number it took to -displayfd once ready.
display_file="$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension GLX +extension RANDR \
  3>"$display_file" </dev/null >>"$log" 2>&1 &
xvfb_pid=$!
display_ready() {
  kill -0 "$xvfb_pid" 2>/dev/null || return 2
  grep -q '^[0-9][0-9]*$' "$display_file" 2>/dev/null
}
wait_for display_ready || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$display_file")"

# What WebKitGTK needs to render in Xvfb without a GPU or an accessibility bus. Settings in
# memory: nothing starts dconf or writes settings of this session anywhere. Set before the
# bus starts, so the services it starts on demand inherit them too.
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1
export GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# (b) A private session bus, in a new session so that what it starts can be ended with it.
bus_socket="$XDG_RUNTIME_DIR/bus"
setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus_socket" \
  </dev/null >>"$log" 2>&1 &
bus_pid=$!
# A daemon's socket is there while the daemon (PID) still runs.
socket_ready() {
  kill -0 "$1" 2>/dev/null || return 2
  [ -S "$2" ]
}
wait_for socket_ready "$bus_pid" "$bus_socket" || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus_socket"

# An empty bus of its own for accessibility. Unless AT_SPI_BUS_ADDRESS names one, the web
# engine asks the session bus for the accessibility bus's address before its first page and
# waits up to 30 s for the answer; the desktop's launcher the session bus starts to give it
# has taken that long on a busy machine. With no registry on this bus the page's process
# logs one warning ("Failed to get atspi registered event listeners") and goes on.
a11y_socket="$XDG_RUNTIME_DIR/a11y-bus"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$a11y_socket" \
  </dev/null >>"$log" 2>&1 &
a11y_bus_pid=$!
wait_for socket_ready "$a11y_bus_pid" "$a11y_socket" || fail "the accessibility bus did not start"
export AT_SPI_BUS_ADDRESS="unix:path=$a11y_socket"

# (c) gnome-keyring's secret service, with the login keyring created and unlocked by a
# throwaway password read from standard input.
password_file="$work/keyring-password"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$password_file"
gnome-keyring-daemon --foreground --unlock --components=secrets \
  <"$password_file" >>"$log" 2>&1 &
keyring_pid=$!
secrets_ready() {
  kill -0 "$keyring_pid" 2>/dev/null || return 2
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
wait_for secrets_ready || fail "gnome-keyring-daemon did not start its secret service"
rm -f "$password_file"

# Make the login collection the default one, so libsecret's default collection works without
# a prompt to create one.
login_ready() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias login 2>/dev/null \
    | grep -q "/org/freedesktop/secrets/collection/login"
}
wait_for login_ready || fail "the login keyring was not created"
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.SetAlias default \
  /org/freedesktop/secrets/collection/login >>"$log" 2>&1 \
  || fail "could not make the login keyring the default one"

# (d) A sound server of the session's own, reachable only through its socket in the
# session's runtime folder (anonymous clients: only this user can reach that folder). It
# stays up while idle; no default configuration is read, so nothing else is loaded.
command -v pulseaudio >/dev/null 2>&1 || fail "pulseaudio is not installed"
pulse_socket="$XDG_RUNTIME_DIR/pulse/native"
mkdir -p "$XDG_RUNTIME_DIR/pulse"
chmod 700 "$XDG_RUNTIME_DIR/pulse"
pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --system=no \
  --realtime=no --high-priority=no --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse_socket" \
  -L "module-null-sink sink_name=speakers sink_properties='device.description=\"Built-in Audio Analog Stereo\"'" \
  -L "module-sine-source source_name=microphone frequency=440" \
  </dev/null >>"$log" 2>&1 &
pulse_pid=$!
export PULSE_SERVER="unix:$pulse_socket"
pulse_ready() {
  kill -0 "$pulse_pid" 2>/dev/null || return 2
  pactl info >/dev/null 2>&1
}
wait_for pulse_ready || fail "pulseaudio did not start"
pactl set-default-sink speakers >>"$log" 2>&1 && pactl set-default-source microphone >>"$log" 2>&1 \
  || fail "could not choose the sound server's default devices"
# A null sink renders in blocks as long as the latency its clients ask for (2 s when
# nobody asks), so its monitor would deliver in 2-second bursts. A silent player with a
# desktop's latency keeps it ticking like a sound card; once the monitor delivers, it
# follows what plays.
pacat --playback --raw --latency-msec=20 --device=speakers --format=s16le --rate=44100 --channels=2 \
  /dev/zero </dev/null >>"$log" 2>&1 &
player_pid=$!
monitor_probe="$work/monitor-probe.raw"
parec --raw --latency-msec=20 --device=speakers.monitor --format=s16le --rate=44100 --channels=2 \
  >"$monitor_probe" 2>>"$log" </dev/null &
probe_pid=$!
monitor_flows() {
  kill -0 "$player_pid" 2>/dev/null || return 2
  [ -s "$monitor_probe" ]
}
wait_for monitor_flows
flowing=$?
kill "$probe_pid" 2>/dev/null
wait "$probe_pid" 2>/dev/null
rm -f "$monitor_probe"
[ "$flowing" -eq 0 ] || fail "the speakers' monitor delivers nothing"


# The command runs in the background so a signal to this script reaches it and the cleanup.
"$@" &
child_pid=$!
wait "$child_pid"
status=$?
# A trapped signal interrupts wait; the handler exits, so reaching here means the child ended.
exit "$status"

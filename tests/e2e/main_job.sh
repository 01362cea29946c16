#!/usr/bin/env bash
# The main job: a real remote-desktop session between two devices on this
# machine. It starts, on loopback and in a temporary folder of its own:
# coturn, the service stand-in (HTTPS API and signalling), a private X server
# showing the test picture, a host sidecar on that display that admits
# sessions by an access password, and a viewer sidecar; then varko-cliente
# drives both as their app would and prints what it measured. Every step has
# a time limit, and everything it started is stopped when it ends, however it
# ends.
#
#   main_job.sh BUILD_DIR [OUT_DIR] [SECONDS] [FILE_MB]
#
# OUT_DIR receives the pictures; without it (or with "-") they stay in the
# temporary folder and go with it.
set -euo pipefail

build=$(realpath "$1")
out=${2:--}
seconds=${3:-5}
file_mb=${4:-16}

work=$(mktemp -d "${TMPDIR:-/tmp}/varko-main.XXXXXX")
[[ "$out" == - ]] && out="$work/salida"
mkdir -p "$out"
out=$(realpath "$out")

pids=()
cleanup() {
  local pid i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

logs() {
  local f
  for f in "$work"/*.log; do
    [[ -s "$f" ]] || continue
    echo "--- ${f##*/} (final)" >&2
    tail -n 25 "$f" >&2
  done
}
fail() {
  echo "el trabajo principal falló: $*" >&2
  logs
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    [[ -z "$(ss -Htaun "sport = :$p")" ]] && echo "$p" && return
  done
}
# Whether process $1, a child of this shell, has ended (a zombie counts).
ended() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}
# A string member of the service's compact info file.
info() { sed -nE "s/.*\"$1\":\"([^\"]*)\".*/\1/p" "$work/servicio.json"; }

service="$build/tests/service/varko-servicio-prueba"
session="$build/bin/varko-session"
client="$build/tools/varko-cliente/varko-cliente"
picture="$build/apps/varko-muestra-x11/varko-muestra-x11"
capture="$build/bin/varko-captura-x11"
for b in "$service" "$session" "$client" "$picture" "$capture"; do
  [[ -x "$b" ]] || fail "no está $b (compila antes)"
done
for tool in turnserver Xvfb xclip ss; do
  command -v "$tool" >/dev/null || fail "falta $tool (bash scripts/install-deps)"
done

echo "== coturn en 127.0.0.1"
turn_port=$(free_port)
relay_port=$((20000 + RANDOM % 30000))
turn_secret=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$turn_port" \
  --min-port="$relay_port" --max-port=$((relay_port + 199)) --allow-loopback-peers --no-cli --no-tls --no-dtls \
  --lt-cred-mech --user="varko:$turn_secret" --realm=varko.test --log-file="$work/turn.log" --simple-log \
  --no-stdout-log --pidfile="$work/turn.pid" --userdb="$work/turndb" >/dev/null 2>&1 </dev/null &
pids+=($!)
turn_listens() { [[ -n "$(ss -Htuln "sport = :$turn_port")" ]]; }
wait_for 10 turn_listens || fail "coturn no escucha en el puerto $turn_port"
umask 077
cat >"$work/ice.json" <<EOF
[{"urls":["turn:127.0.0.1:$turn_port?transport=udp","turn:127.0.0.1:$turn_port?transport=tcp"],"username":"varko","credential":"$turn_secret"}]
EOF
umask 022

echo "== servicio de prueba"
"$service" --info "$work/servicio.json" --dir "$work" --ice "$work/ice.json" 2>"$work/servicio.log" </dev/null &
pids+=($!)
wait_for 20 test -s "$work/servicio.json" || fail "el servicio de prueba no escribió su información"
api=$(info api)
signal=$(info signal)
[[ -n "$api" && -n "$signal" ]] || fail "información del servicio incompleta: $(cat "$work/servicio.json")"
export SSL_CERT_FILE VK_TLS_PINS VK_ICE_ADDRESSES
# Both devices gather their ICE candidates on loopback only.
VK_ICE_ADDRESSES=127.0.0.1
SSL_CERT_FILE=$(info ca_file)
VK_TLS_PINS=$(info pins)
root=$(info root)
sig=$(info sig)
echo "   API $api, señalización $signal"

echo "== pantalla X con la imagen de prueba"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" </dev/null &
pids+=($!)
wait_for 10 test -s "$work/display" || fail "Xvfb no arrancó"
display=":$(tr -d '\n' <"$work/display")"
DISPLAY=$display "$picture" --eco "$work/eco.txt" 2>"$work/muestra.log" </dev/null &
pids+=($!)
wait_for 10 test -s "$work/eco.txt" || fail "la imagen de prueba no arrancó en $display"
echo "   pantalla $display"

echo "== sidecar anfitrión y sidecar visor"
mkdir -p "$work/recibidos"
DISPLAY=$display VK_X11_CAPTURE_HELPER=$capture "$session" --data "$work/anfitrion" --api "$api" --signal "$signal" \
  --root "$root" --sig "$sig" --socket "$work/anfitrion.sock" --files-dir "$work/recibidos" \
  2>"$work/anfitrion.log" </dev/null &
host_pid=$!
pids+=($host_pid)
env -u DISPLAY "$session" --data "$work/visor" --api "$api" --signal "$signal" --root "$root" --sig "$sig" \
  --socket "$work/visor.sock" --video-socket "$work/visor-video.sock" 2>"$work/visor.log" </dev/null &
viewer_pid=$!
pids+=($viewer_pid)

echo "== sesión"
set +e
VARKO_CLAVE=clave-ana VARKO_CLAVE_ACCESO="acceso-$turn_secret" timeout --kill-after=5 $((seconds + 240)) \
  "$client" --anfitrion "$work/anfitrion.sock" --visor "$work/visor.sock" --visor-video "$work/visor-video.sock" \
  --correo ana@example.test --salida "$out" --segundos "$seconds" --archivo-mb "$file_mb" \
  --pantalla-anfitrion "$display" --recibidos "$work/recibidos" --eco "$work/eco.txt" 2>"$work/cliente.log"
rc=$?
set -e
if [[ $rc -ne 0 ]]; then
  [[ $rc -eq 124 ]] && echo "varko-cliente no terminó a tiempo" >>"$work/cliente.log"
  fail "varko-cliente: $(tail -n 1 "$work/cliente.log")"
fi

# The app went away: both sidecars end by themselves, with code 0.
for pid in $host_pid $viewer_pid; do
  wait_for 15 ended "$pid" || fail "un sidecar no terminó al irse la app"
  wait "$pid" || fail "un sidecar terminó con código $?"
done
echo "imágenes en $out"

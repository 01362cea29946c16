#!/usr/bin/env bash
# shellcheck disable=SC2034,SC2153,SC2016  # the variables of the sourced file
# The installer's whole path through its real window, under two private X
# servers: the desktop session first hands the user's service manager a
# display without XTest, so the window stops at the permissions with
# "Teclado y ratón (XTest)" missing; the session then moves the manager to a
# display with XTest (the one the window is on) and "Ya los activé" restarts
# the agent there. Then the code, its claim by the stand-in's organisation,
# who asks, the access password and done. The device ends in the
# organisation with that password, and a viewer sidecar signed in to the
# organisation reaches it by its display ID with the password and receives
# its screen.
#
#   instalacion_e2e.sh BUILD_DIR [OUT_DIR]
#
# OUT_DIR receives a picture of every screen (those of an earlier run are
# removed first); without it (or with "-") they go with the temporary folder. Every step has a time limit and names itself
# when it fails; everything started is stopped and the temporary folder
# removed, however the script ends.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(realpath "$1")
out=${2:--}
source "$here/../../../tests/e2e/anfitrion_instalado.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/varko-instalacion.XXXXXX")
[[ "$out" == - ]] && out="$work/fotos"
mkdir -p "$out"
# The pictures of an earlier run go, so that none is taken for this one's.
rm -f "$out"/0[1-7]-*.png "$out"/fallo-*.png
ANFITRION_FOTOS=$(realpath "$out")
ANFITRION_LIMITE=90

pids=()
cleanup() {
  local pid i
  anfitrion_parar || true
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

step=preparar
fail() {
  local f
  echo "instalación: paso «$step»: $*" >&2
  for f in "$work"/*.log; do
    [[ -s "$f" ]] || continue
    echo "--- ${f##*/} (final)" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
info() { sed -nE "s/.*\"$1\":\"([^\"]*)\".*/\1/p" "$work/servicio.json"; }

service=$build/tests/service/varko-servicio-prueba
session=$build/bin/varko-session
picture=$build/apps/varko-muestra-x11/varko-muestra-x11
for b in "$service" "$session" "$picture"; do
  [[ -x "$b" ]] || fail "no está $b (compila antes)"
done
for tool in Xvfb socat xdpyinfo; do
  command -v "$tool" >/dev/null || fail "falta $tool (bash scripts/install-deps)"
done

step=servicio
"$service" --info "$work/servicio.json" --dir "$work" 2>"$work/servicio.log" </dev/null &
pids+=($!)
wait_for 20 test -s "$work/servicio.json" || fail "el servicio de prueba no escribió su información"

# Display A without XTest, display B with it (the installer's window is on B).
step=pantallas
xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp "${@:2}" 3>"$work/$1" 2>"$work/$1.log" </dev/null &
  pids+=($!)
  wait_for 10 test -s "$work/$1" || fail "Xvfb no arrancó ($1)"
}
xvfb pantalla-a -extension XTEST
xvfb pantalla-b
display_a=":$(tr -d '\n' <"$work/pantalla-a")"
display_b=":$(tr -d '\n' <"$work/pantalla-b")"
DISPLAY=$display_a xdpyinfo 2>/dev/null | grep -q XTEST && fail "la pantalla $display_a tiene XTest"
ANFITRION_PANTALLA_AGENTE=$display_a

# The permissions screen: the screen can be seen, the keyboard and mouse not
# (the reference picture has both rows "Falta"). The session then gives the
# service manager the display with XTest.
permisos_vistos=0
anfitrion_al_pedir_permisos() {
  _anf_like 02-permisos 80 22 400 210 && { echo "«Ver la pantalla (X11)» no está «Activado»" >&2; return 1; }
  _anf_like 02-permisos 80 22 400 270 || { echo "«Teclado y ratón (XTest)» no dice «Falta»" >&2; return 1; }
  VK_SYSTEMCTL_STATE=$ANFITRION_SYSTEMCTL_ESTADO "$ANFITRION_SYSTEMCTL" --user set-environment "DISPLAY=$display_b"
  permisos_vistos=1
}

# The host's screen shows the test picture, under the installer's window.
step=imagen
DISPLAY=$display_b "$picture" --eco "$work/eco.txt" 2>"$work/muestra.log" </dev/null &
pids+=($!)
wait_for 10 test -s "$work/eco.txt" || fail "la imagen de prueba no arrancó en $display_b"

step=instalador
anfitrion_instalar "$build" "$work" "$display_b" "$work/servicio.json" o1 "Org Uno" || exit 1
[[ $permisos_vistos == 1 ]] || fail "la ventana no pidió los permisos en la pantalla sin XTest"
grep -qx -- "--user restart varko-agent.service" "$ANFITRION_SYSTEMCTL_ESTADO/calls" ||
  fail "«Ya los activé» no reinició el agente"
grep -q "permisos del escritorio pedidos" "$ANFITRION_DATOS/varkod.log" || fail "el agente no volvió a mirar los permisos"
[[ "$(tr '\0' '\n' <"/proc/$ANFITRION_AGENTE/environ" | grep '^DISPLAY=')" == "DISPLAY=$display_b" ]] ||
  fail "el agente no sirve la pantalla $display_b"
# The access password went from the window to the agent and into no file.
if leaked=$(grep -rlF -- "$ANFITRION_CLAVE" "$work"); then fail "la contraseña de acceso quedó en $leaked"; fi
echo "   equipo $ANFITRION_ID en o1"

step=visor
ca=$(info ca_file)
env -u DISPLAY SSL_CERT_FILE="$ca" VK_TLS_PINS="$(info pins)" VK_ICE_ADDRESSES=127.0.0.1 HOME="$work/visor-home" \
  "$session" --data "$work/visor" --api "$(info api)" --signal "$(info signal)" --root "$(info root)" \
  --sig "$(info sig)" --socket "$work/visor.sock" --video-socket "$work/visor-video.sock" \
  2>"$work/visor.log" </dev/null &
pids+=($!)
wait_for 20 test -S "$work/visor.sock" || fail "el sidecar visor no abrió su socket"
socat -u UNIX-CONNECT:"$work/visor-video.sock" CREATE:"$work/video.bin" 2>>"$work/visor.log" &
pids+=($!)
coproc app { socat - UNIX-CONNECT:"$work/visor.sock" 2>>"$work/visor.log"; }
pids+=("$app_PID")
exec 7<&"${app[0]}" 8>&"${app[1]}"

# The next event line that matches the extended pattern $2, within $1 s.
event() {
  local line deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    IFS= read -r -t 1 line <&7 || continue
    echo "$line" >>"$work/eventos.log"
    [[ "$line" =~ $2 ]] && { echo "$line"; return 0; }
  done
  return 1
}
send() { echo "$1" >&8; }

send '{"cmd":"login","email":"ana@example.test","password":"clave-ana"}'
event 60 '"event":"state".*"state":"online"' >/dev/null || fail "el visor no inició sesión"
step=conectar
send "{\"cmd\":\"connect\",\"session\":\"v1\",\"target\":\"$ANFITRION_ID\",\"intent\":\"control\"}"
event 60 '"session":"v1".*"state":"contraseña' >/dev/null || fail "el anfitrión no pidió la contraseña de acceso"
# Another password is refused; the chosen one, once the wait the host asks
# for is over, opens the session.
send '{"cmd":"password","session":"v1","password":"no-es-la-clave"}'
answer=$(event 60 '"session":"v1".*"state":"contraseña resultado=') || fail "el anfitrión no contestó a una contraseña"
[[ "$answer" == *'resultado=bad espera='* ]] || fail "el anfitrión no rechazó otra contraseña: $answer"
opened=0
for _ in 1 2 3; do
  espera=$(sed -nE 's/.*espera=([0-9]+).*/\1/p' <<<"$answer")
  sleep "${espera:-1}"
  send "{\"cmd\":\"password\",\"session\":\"v1\",\"password\":\"$ANFITRION_CLAVE\"}"
  answer=$(event 60 '"session":"v1".*"state":"(activa|cerrada|contraseña resultado=)') || break
  [[ "$answer" == *'"state":"activa'* ]] && { opened=1; break; }
  [[ "$answer" == *'resultado=backoff'* ]] || break
done
[[ $opened == 1 ]] || fail "la sesión no se abrió con la contraseña de acceso: $answer"
event 60 '"event":"frames","session":"v1","n":[1-9]' >/dev/null || fail "no llegó la pantalla del anfitrión"
wait_for 30 eval '(( $(stat -c %s "$work/video.bin" 2>/dev/null || echo 0) > 10000 ))' ||
  fail "el socket de vídeo no recibió la pantalla"
send '{"cmd":"close","session":"v1"}'
echo "   el visor entró en $ANFITRION_ID con la contraseña de acceso"
if [[ ${2:--} != - ]]; then echo "   imágenes en $ANFITRION_FOTOS"; fi

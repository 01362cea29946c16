#!/usr/bin/env bash
# The main job: a person's remote-desktop session between two computers on
# this machine, through the real app. On loopback and in a temporary folder
# of its own it starts coturn and the service stand-in; the host, X display
# A showing the test picture and serving it; and the viewer, X display B
# with the app `varko`, driven with xdotool as a person would: sign in, type
# the host's ID into "ID rápido", Enter, type the access password, watch,
# type, move the pointer, scroll, paste, send a file through the picker,
# close the tab. It prints what it measured on the app's glass and leaves
# pictures of both displays. Every step has a time limit and names itself
# when it fails; everything it started is stopped, however it ends.
#
#   main_job.sh BUILD_DIR [OUT_DIR] [SECONDS] [FILE_MB]
#
# OUT_DIR receives the pictures; without it (or with "-") they stay in the
# temporary folder and go with it. SECONDS of video are measured on the
# glass; FILE_MB is the size of the file sent. With VARKO_PAUSA=N a failed
# job keeps everything running N seconds longer, for a look at it.
set -euo pipefail

build=$(realpath "$1")
out=${2:--}
seconds=${3:-5}
file_mb=${4:-16}
here=$(cd "$(dirname "$0")" && pwd)
# What each step may take, in seconds.
step_limit=60

work=$(mktemp -d "${TMPDIR:-/tmp}/varko-main.XXXXXX")
[[ "$out" == - ]] && out="$work/salida"
mkdir -p "$out"
out=$(realpath "$out")

pids=()
cleanup() {
  local pid i
  # The installed host first, while its display is still there.
  if declare -F host_cleanup >/dev/null; then host_cleanup || true; fi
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

step_name="arranque"
step() {
  step_name=$1
  echo "== $1"
}
logs() {
  local f
  for f in "$work"/*.log; do
    [[ -s "$f" ]] || continue
    echo "--- ${f##*/} (final)" >&2
    tail -n 25 "$f" >&2
  done
}
fail() {
  echo "el trabajo principal falló en el paso «$step_name»: $*" >&2
  [[ -n "${display_b:-}" ]] && shot "$display_b" "fallo-visor" 2>/dev/null || true
  [[ -n "${display_a:-}" ]] && shot "$display_a" "fallo-anfitrion" 2>/dev/null || true
  logs
  [[ -n "${VARKO_PAUSA:-}" ]] && echo "work=$work" >&2 && sleep "$VARKO_PAUSA"
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    [[ -z "$(ss -Htaun "sport = :$p")" ]] && echo "$p" && return
  done
}
now_ms() { date +%s%3N; }
# Whether process $1, a child of this shell, has ended (a zombie counts).
ended() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}
# A string member of a compact JSON file.
member() { sed -nE "s/.*\"$2\":\"([^\"]*)\".*/\1/p" "$1" | head -n 1; }
# A picture of display $1 as $out/$2.png.
shot() { DISPLAY=$1 import -window root "$out/$2.png"; }
# Starts an X server; its display name goes to the variable named $1.
start_x() {
  local var=$1 size=$2 name=$3
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/$name.display" 2>"$work/xvfb-$name.log" </dev/null &
  pids+=($!)
  wait_for 10 test -s "$work/$name.display" || fail "Xvfb no arrancó"
  printf -v "$var" ':%s' "$(tr -d '\n' <"$work/$name.display")"
  # Answering clients, not only named.
  x_answers() { DISPLAY=${!var} xdotool getdisplaygeometry >/dev/null 2>&1; }
  wait_for 10 x_answers || fail "Xvfb ${!var} no responde"
}
# What the test picture saw last, for key $1 of its echo file.
echo_value() { sed -n "s/^$1=//p" "$work/eco.txt" 2>/dev/null; }
# Cumulative CPU seconds (user + system) of process $1.
cpu_s() { awk '{printf "%.2f", ($14 + $15) / '"$(getconf CLK_TCK)"'}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# How many pixels of display $1's area X,Y,W,H ($2-$5) pass the awk test $6
# on r, g and b.
count_px() {
  DISPLAY=$1 import -window root -crop "${4}x${5}+${2}+${3}" -depth 8 txt:- 2>/dev/null |
    sed -nE 's/^[0-9]+,[0-9]+: \(([0-9]+),([0-9]+),([0-9]+).*/\1 \2 \3/p' |
    awk "{ r = \$1; g = \$2; b = \$3; if ($6) n++ } END { print n + 0 }"
}
orange='r > 180 && g < 120 && b < 60'
white='r > 245 && g > 245 && b > 245'
red='r > 150 && g < 90 && b < 90'
green='g > 110 && r < 100 && b < 150'
# Whether display $1's area $2-$5 has at least $7 pixels that pass $6.
shows() { (($(count_px "$1" "$2" "$3" "$4" "$5" "$6") >= $7)); }
# Process $1 and every process under it.
tree() {
  local c
  echo "$1"
  for c in $(pgrep -P "$1" 2>/dev/null); do tree "$c"; done
}
# The CPU seconds of process $1 and every process under it.
tree_cpu_s() {
  local p total=0 c
  for p in $(tree "$1"); do
    c=$(cpu_s "$p")
    total=$(awk -v a="$total" -v b="$c" 'BEGIN { print a + b }')
  done
  echo "$total"
}

service="$build/tests/service/varko-servicio-prueba"
app="$build/bin/varko"
session="$build/bin/varko-session"
picture="$build/apps/varko-muestra-x11/varko-muestra-x11"
capture="$build/bin/varko-captura-x11"
client="$build/tools/varko-cliente/varko-cliente"
for b in "$service" "$app" "$session" "$picture" "$capture" "$client"; do
  [[ -x "$b" ]] || fail "no está $b (compila antes)"
done
for tool in turnserver Xvfb xclip xdotool import ss socat; do
  command -v "$tool" >/dev/null || fail "falta $tool (bash scripts/install-deps)"
done

step "coturn en 127.0.0.1"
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

step "servicio de prueba"
"$service" --info "$work/servicio.json" --dir "$work" --ice "$work/ice.json" 2>"$work/servicio.log" </dev/null &
pids+=($!)
wait_for "$step_limit" test -s "$work/servicio.json" || fail "el servicio de prueba no escribió su información"
api=$(member "$work/servicio.json" api)
signal=$(member "$work/servicio.json" signal)
[[ -n "$api" && -n "$signal" ]] || fail "información del servicio incompleta: $(cat "$work/servicio.json")"
export SSL_CERT_FILE VK_TLS_PINS VK_ICE_ADDRESSES
# Both computers gather their ICE candidates on loopback only.
VK_ICE_ADDRESSES=127.0.0.1
SSL_CERT_FILE=$(member "$work/servicio.json" ca_file)
VK_TLS_PINS=$(member "$work/servicio.json" pins)
root=$(member "$work/servicio.json" root)
sig=$(member "$work/servicio.json" sig)
echo "   API $api, señalización $signal"
email=ana@example.test
account_password=clave-ana
access_password="acceso-$turn_secret"

step "anfitrión: pantalla A"
start_x display_a 1280x720 a
echo "   pantalla $display_a"

# A host sidecar on display A, as a computer with varko open hosts it,
# driven over its control socket as its app would; it admits sessions by the
# access password and keeps received files in $work/recibidos. It sets
# sidecar_pid and sidecar_id.
start_host_sidecar() {
  mkdir -p "$work/recibidos"
  DISPLAY=$display_a VK_X11_CAPTURE_HELPER=$capture "$session" --data "$work/anfitrion-sidecar" --api "$api" \
    --signal "$signal" --root "$root" --sig "$sig" --socket "$work/anfitrion.sock" --files-dir "$work/recibidos" \
    2>"$work/anfitrion.log" </dev/null &
  sidecar_pid=$!
  pids+=($sidecar_pid)
  wait_for "$step_limit" test -S "$work/anfitrion.sock" || fail "el sidecar anfitrión no abrió su socket"
  mkfifo "$work/anfitrion.in"
  socat - "UNIX-CONNECT:$work/anfitrion.sock" <"$work/anfitrion.in" >"$work/anfitrion-eventos.txt" 2>/dev/null &
  pids+=($!)
  exec 7>"$work/anfitrion.in"
  printf '{"cmd":"login","email":"%s","password":"%s"}\n' "$email" "$account_password" >&7
  printf '{"cmd":"access_password","password":"%s"}\n' "$access_password" >&7
  sidecar_ready() {
    grep '"display_id"' "$work/anfitrion-eventos.txt" | grep '"ready":true' | grep -q '"active":true'
  }
  wait_for "$step_limit" sidecar_ready ||
    fail "el sidecar anfitrión no quedó listo con la contraseña: $(tail -c 600 "$work/anfitrion-eventos.txt")"
  sidecar_id=$(grep -o '"display_id":"[0-9]*"' "$work/anfitrion-eventos.txt" | head -n 1 | grep -o '[0-9]\{9\}')
}

agent=
if [[ -f "$here/anfitrion_instalado.sh" && -z "${VARKO_ANFITRION_SIDECAR:-}" ]]; then
  agent=1
  step "anfitrión: varko-setup instala el agente, lo empareja y pone la contraseña de acceso"
  # shellcheck source=/dev/null
  source "$here/anfitrion_instalado.sh"
  host_cleanup() { anfitrion_parar; }
  ANFITRION_CLAVE=$access_password ANFITRION_FOTOS=$out/anfitrion-instalacion ANFITRION_LIMITE=$((step_limit * 2)) \
    anfitrion_instalar "$build" "$work" "$display_a" "$work/servicio.json" o1 "Organización de prueba" "$email" ||
    fail "la instalación del anfitrión no terminó"
  display_id=$ANFITRION_ID
  host_pid=$ANFITRION_AGENTE
  host_kind="el agente instalado (varkod y su ayudante)"
else
  step "anfitrión: sidecar con contraseña de acceso"
  start_host_sidecar
  display_id=$sidecar_id
  host_pid=$sidecar_pid
  host_kind="un sidecar anfitrión"
fi
echo "   anfitrión: $host_kind, ID $display_id"

step "anfitrión: la imagen de prueba en la pantalla A"
# Over everything on the display, the installer's window included.
DISPLAY=$display_a "$picture" --eco "$work/eco.txt" --codigo 2>"$work/muestra.log" </dev/null &
pids+=($!)
wait_for 10 test -s "$work/eco.txt" || fail "la imagen de prueba no arrancó en $display_a"
# The viewer: the app on display B, in a home of its own, told where the
# stand-in is. The file picker opens in the folder it starts in.
step "visor: la app en la pantalla B"
start_x display_b 1280x800 b
echo "   pantalla $display_b"
mkdir -p "$work/visor-home" "$work/envio"
head -c $((file_mb * 1048576)) /dev/urandom >"$work/envio/prueba.bin"
# The file whose send is cancelled: far larger than what goes through
# before the click, and sparse.
truncate -s 4G "$work/envio/cancelar.bin"
# In a sanitized build, the X11 platform's libraries (D-Bus, the GL driver,
# unloaded by then) leave blocks behind at exit that cannot be told apart:
# the app's own leaks are watched by its tests on the offscreen platform.
(cd "$work/envio" && HOME=$work/visor-home DISPLAY=$display_b QT_QPA_PLATFORM=xcb VK_TEST_SERVICE=$work/servicio.json \
  VK_SESSION_SIDECAR=$session VK_VIDEO_DIAG=$work/diag.txt ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  exec "$app" 2>"$work/app.log" </dev/null) &
app_pid=$!
pids+=($app_pid)
xd() { DISPLAY=$display_b xdotool "$@"; }
# The window opens at (20,20) of the 1280×800 screen, 1240×760, and the
# places below are where its controls are drawn there.
click() { xd mousemove "$1" "$2" click 1; }
# The session header's buttons, once they stand on the header's one line: a
# long notice beside the status wraps them below it for a while.
header_in_line() { shows "$display_b" 1130 96 100 18 "$red" 400; }
click_header() {
  wait_for "$step_limit" header_in_line || fail "los botones de la cabecera no volvieron a su sitio"
  click "$1" "$2"
}
login_shown() { shows "$display_b" 800 490 300 25 "$orange" 2000; }
wait_for "$step_limit" login_shown || fail "no apareció la pantalla de acceso"

step "acceso"
click 950 362
xd type --delay 15 "$email"
click 930 444
xd type --delay 15 "$account_password"
t_login=$(now_ms)
xd key Return
# The main window: the rail's selected item, wherever it stands in the rail.
devices_shown() { shows "$display_b" 40 80 190 180 "$orange" 3000; }
wait_for "$step_limit" devices_shown || fail "no apareció la lista de equipos"
login_ms=$(($(now_ms) - t_login))
shot "$display_b" "1-equipos"

step "conexión rápida y contraseña de acceso"
click 350 47
xd type --delay 15 "$display_id"
xd key Return
prompt_shown() { shows "$display_b" 760 292 60 20 "$white" 1100; }
wait_for "$step_limit" prompt_shown || fail "no se pidió la contraseña de acceso"
# Once it has stopped opening.
sleep 0.5
prompt_shown || fail "la petición de contraseña se fue sola"
shot "$display_b" "2-contrasena"
# A wrong password first: the prompt comes back saying so.
xd type --delay 15 "no-es-esta"
xd key Return
bad_shown() { shows "$display_b" 474 352 330 35 "$red" 40; }
wait_for "$step_limit" bad_shown || fail "la contraseña mala no se dijo incorrecta"
shot "$display_b" "3-contrasena-incorrecta"

step "sesión activa y primera imagen en el cristal"
# The reader watches display B from before the password goes, for the
# first picture, then measures the glass for the given seconds.
DISPLAY=$display_b "$picture" --lector "$seconds" --espera 60 --comparar "$display_a" >"$work/lector.txt" \
  2>"$work/lector.log" </dev/null &
reader_pid=$!
pids+=($reader_pid)
t_password=
# The prompt refuses answers while its back-off runs: the password is typed
# again until the prompt goes.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  xd key ctrl+a BackSpace
  xd type --delay 10 "$access_password"
  t_password=$(now_ms)
  xd key Return
  prompt_gone() { ! prompt_shown; }
  wait_for 2 prompt_gone && break
done
first_shown() { grep -q '^primero=' "$work/lector.txt"; }
wait_for "$step_limit" first_shown || fail "ninguna imagen del anfitrión en la ventana de la app"
first_ms=$(($(sed -n 's/^primero=//p' "$work/lector.txt") - t_password))
shot "$display_b" "4-sesion"
shot "$display_a" "4-anfitrion"
cpu_host_0=$(tree_cpu_s "$host_pid")
cpu_app_0=$(tree_cpu_s "$app_pid")
t_cpu=$(now_ms)
wait_for $((seconds + 20)) ended "$reader_pid" || fail "el lector de la pantalla B no terminó"
wait "$reader_pid" || fail "el lector no midió ningún fotograma: $(cat "$work/lector.txt" "$work/lector.log")"
cpu_span=$(($(now_ms) - t_cpu))
cpu_host=$(awk -v a="$cpu_host_0" -v b="$(tree_cpu_s "$host_pid")" -v t="$cpu_span" 'BEGIN { printf "%.0f", (b - a) * 100000 / t }')
cpu_app=$(awk -v a="$cpu_app_0" -v b="$(tree_cpu_s "$app_pid")" -v t="$cpu_span" 'BEGIN { printf "%.0f", (b - a) * 100000 / t }')
difference=$(sed -n 's/^diferencia=//p' "$work/lector.txt")
glass=$(grep '^fotogramas=' "$work/lector.txt")
[[ "$difference" != "?" ]] && awk -v d="$difference" 'BEGIN { exit !(d < 12) }' ||
  fail "la imagen de la app no es la pantalla del anfitrión (diferencia media $difference)"

step "teclado"
click 700 640
xd type --delay 20 "hola varko"
# Super on this side is Control on a remote that is not a Mac.
xd key super+s
typed() { [[ "$(echo_value texto)" == *"hola varko"* && " $(echo_value control) " == *" s "* ]]; }
wait_for "$step_limit" typed || fail "el anfitrión vio «$(echo_value texto)», control «$(echo_value control)»"

step "puntero y rueda"
# The video area shows the host's 1280×720 screen where the reader found it.
IFS=, read -r vx vy vw vh < <(sed -n 's/^video=//p' "$work/lector.txt")
for target in "320 180" "960 540"; do
  read -r hx hy <<<"$target"
  xd mousemove $((vx + hx * vw / 1280)) $((vy + hy * vh / 720))
  pointer_near() {
    local p
    p=$(echo_value puntero)
    awk -v p="$p" -v x="$hx" -v y="$hy" 'BEGIN { split(p, a, ","); exit !((a[1] - x) ^ 2 <= 64 && (a[2] - y) ^ 2 <= 64) }'
  }
  wait_for "$step_limit" pointer_near || fail "el puntero del anfitrión está en $(echo_value puntero), no cerca de $hx,$hy"
done
xd click 4 click 5 click 5
wheeled() { [[ "$(echo_value rueda)" == "1,2" ]]; }
wait_for "$step_limit" wheeled || fail "la rueda llegó como $(echo_value rueda)"
sleep 0.5
shot "$display_b" "5-tras-escribir"
shot "$display_a" "5-anfitrion-tras-escribir"

step "«Pegar» al portapapeles del anfitrión"
to_host="del visor $RANDOM"
printf '%s' "$to_host" | DISPLAY=$display_b xclip -selection clipboard
click_header 985 105
host_has() { [[ "$(DISPLAY=$display_a timeout 5 xclip -o -selection clipboard 2>/dev/null)" == "$to_host" ]]; }
wait_for "$step_limit" host_has || fail "«Pegar» no llegó al portapapeles del anfitrión"
picker_shown() { shows "$display_b" 700 552 220 40 'r > 200 && g > 200 && b > 200' 4000; }
choose() {
  click_header "$file_button_x" 105
  wait_for "$step_limit" picker_shown || fail "no se abrió el selector de archivos"
  click 430 "$1"
  click 756 572
}
card_failed() { shows "$display_b" 560 170 25 25 "$red" 20; }
# "Archivo", left of "Cerrar sesión"; a device outside the address book also
# has "Guardar" between them.
file_button_x=1072
card_done() { shows "$display_b" 560 170 25 25 "$green" 20; }
if [[ -n "$agent" ]]; then
  # Sessions that the agent hosts take no files: the card says so.
  step "archivo al agente, que no acepta archivos"
  choose 365
  wait_for "$step_limit" card_failed || fail "la tarjeta no dijo que el equipo no acepta archivos"
  shot "$display_b" "6-agente-sin-archivos"
  click 937 183
  # A computer with varko open takes them: a second host on display A, in a
  # second tab.
  step "segundo anfitrión, con varko abierto, en otra pestaña"
  start_host_sidecar
  echo "   ID $sidecar_id"
  click 350 47
  xd type --delay 15 "$sidecar_id"
  xd key Return
  wait_for "$step_limit" prompt_shown || fail "el segundo anfitrión no pidió la contraseña de acceso"
  sleep 0.5
  xd type --delay 10 "$access_password"
  xd key Return
  DISPLAY=$display_b "$picture" --lector 1 --espera "$step_limit" >"$work/lector-2.txt" 2>"$work/lector-2.log" ||
    fail "ninguna imagen del segundo anfitrión en la ventana de la app"
  file_button_x=987
fi
received=$work/recibidos

step "archivo por el selector"
# Sorted by name: cancelar.bin, then prueba.bin.
t_file=$(now_ms)
choose 365
landed() { [[ -f "$received/prueba.bin" ]] && cmp -s "$received/prueba.bin" "$work/envio/prueba.bin"; }
wait_for $((step_limit * 2)) landed || fail "el archivo no llegó entero al anfitrión"
file_ms=$(($(now_ms) - t_file))
wait_for "$step_limit" card_done || fail "la tarjeta no dijo enviado"
shot "$display_b" "6-enviado"

step "cancelar un envío"
choose 325
cancel_shown() { shows "$display_b" 880 178 70 20 "$orange" 10; }
wait_for "$step_limit" cancel_shown || fail "la tarjeta no mostró «Cancelar»"
click 914 188
wait_for "$step_limit" card_failed || fail "la tarjeta no dijo cancelado"
nothing_left() { [[ -z "$(ls -A "$received" | grep -v '^prueba.bin$')" ]]; }
wait_for "$step_limit" nothing_left || fail "quedó en el anfitrión: $(ls -A "$received")"
shot "$display_b" "7-cancelado"

step "portapapeles del anfitrión a la app"
to_app="del anfitrión $RANDOM"
printf '%s' "$to_app" | DISPLAY=$display_a xclip -selection clipboard
app_has() { [[ "$(DISPLAY=$display_b timeout 5 xclip -o -selection clipboard 2>/dev/null)" == "$to_app" ]]; }
wait_for "$step_limit" app_has || fail "lo copiado en el anfitrión no llegó al portapapeles de la app"


step "miniatura y líneas de diagnóstico"
thumbs=$work/visor-home/.local/share/varko/visor/miniaturas
has_thumb() { [[ -n "$(ls -A "$thumbs" 2>/dev/null)" ]]; }
wait_for "$step_limit" has_thumb || fail "no se guardó ninguna miniatura en $thumbs"
diag_re='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}([0-9]{3})? red=[0-9]+ dec=[0-9]+ kbps=[0-9]+ hueco_max_ms=[0-9]+ rtt_ms=-?[0-9]+ ruta=[^ ]+ imagen=[0-9]+x[0-9]+ fps_host=-?[0-9]+$'
bad_lines=$(grep -cvE "$diag_re" "$work/diag.txt" || true)
((bad_lines == 0)) || fail "líneas de diagnóstico que no se leen: $(grep -vE "$diag_re" "$work/diag.txt" | head -n 2)"
grep -qE ' dec=[1-9]' "$work/diag.txt" || fail "ninguna línea de diagnóstico con imágenes decodificadas"

step "cerrar la pestaña"
if [[ -n "$agent" ]]; then
  # The second host's tab through its header's "Cerrar sesión"; the first
  # tab, the agent's, stays.
  click_header 1182 105
  # No accent underline right of the first tab.
  one_tab() { ! shows "$display_b" 810 70 150 6 "$orange" 40; }
  wait_for "$step_limit" one_tab || fail "la pestaña del segundo anfitrión no se cerró"
fi
# The first tab's close button.
click 779 47
wait_for "$step_limit" devices_shown || fail "la pestaña no se cerró"
shot "$display_b" "8-cerrada"

step "latencia de fotograma del sidecar, con la misma pantalla"
# A viewer sidecar of its own opens a session to the same host and times
# each frame from its capture to its arrival.
env -u DISPLAY "$session" --data "$work/medidor" --api "$api" --signal "$signal" --root "$root" --sig "$sig" \
  --socket "$work/medidor.sock" --video-socket "$work/medidor-video.sock" 2>"$work/medidor.log" </dev/null &
pids+=($!)
VARKO_CLAVE=$account_password VARKO_CLAVE_ACCESO=$access_password timeout --kill-after=5 $((seconds + 120)) \
  "$client" --destino "$display_id" --visor "$work/medidor.sock" --visor-video "$work/medidor-video.sock" \
  --correo "$email" --salida "$work/medidor-salida" --segundos "$seconds" >"$work/medidor.txt" 2>"$work/cliente.log" ||
  fail "varko-cliente: $(tail -n 1 "$work/cliente.log")"
sidecar_latency=$(sed -nE 's/^latencia de fotograma (p50|p99): +//p' "$work/medidor.txt" | paste -sd/)

step "la app se cierra"
app_sidecars=$(pgrep -P "$app_pid" || true)
kill -TERM "$app_pid"
wait_for "$step_limit" ended "$app_pid" || fail "la app no terminó"
wait "$app_pid" || fail "la app terminó con código $?"
for pid in $app_sidecars; do
  kill -0 "$pid" 2>/dev/null && fail "el sidecar de la app ($pid) sigue en marcha"
done
grep -q 'Destroyed while process' "$work/app.log" && fail "la app se fue sin esperar a su sidecar"

read -r _ glass_fps glass_p50 glass_p99 < <(echo "$glass" | sed -E 's/fotogramas=([0-9]+) por_segundo=([0-9.]+) p50=([0-9]+) p99=([0-9]+)/\1 \2 \3 \4/')
file_mbs=$(awk -v b=$((file_mb * 1048576)) -v t="$file_ms" 'BEGIN { printf "%.1f", b / 1e6 / (t / 1000) }')
echo
echo "acceso → lista de equipos:             $login_ms ms"
echo "contraseña → primera imagen en cristal: $first_ms ms"
echo "fotogramas por segundo en el cristal:   $glass_fps"
echo "latencia cristal a cristal p50/p99:     $glass_p50 / $glass_p99 ms"
echo "latencia de fotograma del sidecar p50/p99: $sidecar_latency"
echo "archivo de $file_mb MiB:                 $file_mbs MB/s"
echo "CPU del anfitrión / de la app:          $cpu_host % / $cpu_app %"
echo "imagen de la app igual a la pantalla:   diferencia media $difference de 255"
echo "imágenes en $out"

# shellcheck shell=bash disable=SC2016,SC2034
# The host of a job, installed the way a person installs it: varko-setup's
# real window on the host's X display, in a temporary HOME, driven with
# xdotool through "Instalar", pairing by code with an organisation of the
# stand-in service and the access password, against the real varkod that the
# installer registers through the recording systemctl. It returns with the
# agent running as its unit starts it, serving the display through its
# helper. Meant to be sourced by a job script:
#
#   source tests/e2e/anfitrion_instalado.sh
#   anfitrion_instalar BUILD WORK DISPLAY INFO ORG [ORG_NAME [BY]] || exit 1
#   ... connect to "$ANFITRION_ID" with "$ANFITRION_CLAVE" ...
#   anfitrion_parar
#
# Arguments of anfitrion_instalar:
#   BUILD     the build folder (bin/varkod, bin/varko-setup, bin/varko-captura-x11,
#             share/varko, tests/varko-systemctl-prueba: a build with the test hooks)
#   WORK      a folder of the caller's; everything goes into WORK/anfitrion, which
#             anfitrion_parar removes
#   DISPLAY   the host's X display (":5"), where the window opens; it needs XTest
#             (xdotool types and clicks through it)
#   INFO      the stand-in's info file (its "api", "signal", "root", "sig", "pins",
#             "ca_file" and the "admin" token of its switches)
#   ORG       the organisation that claims the pairing code (the stand-in's seed
#             has "o1"), as one of its people does in the console; ORG_NAME is
#             the name the window shows (ORG when left out), BY who claimed it
#             (default "ana@example.test")
# Variables read (all optional):
#   ANFITRION_CLAVE    the access password to set (8 printable ASCII characters or
#                      more, typed with xdotool); a random one when empty
#   ANFITRION_FOTOS    a folder that receives a picture of the window at every
#                      screen: 01-bienvenida, 02-instalando, 03-permisos (only when
#                      the window asks for them), 04-codigo, 05-quien-pide,
#                      06-contrasena, 07-listo (.png); on a failure also
#                      fallo-STEP.png
#   ANFITRION_PANTALLA_AGENTE  the display the desktop session gives the user's
#                      service manager, and so the agent (default DISPLAY)
#   ANFITRION_LIMITE   seconds each step may take (default 120)
# Variables set on success:
#   ANFITRION_ID       the host's display ID, nine digits
#   ANFITRION_CLAVE    the access password
#   ANFITRION_AGENTE   the agent's process id
#   ANFITRION_DATOS    the agent's data folder (status.json, varkod.log)
#   ANFITRION_HOME     the temporary HOME
#   ANFITRION_SYSTEMCTL, ANFITRION_SYSTEMCTL_ESTADO  the recording systemctl and
#                      its state folder (calls, agent.out)
# Each step is named on standard output as it starts ("   anfitrión: STEP (Ns)",
# N the caller's SECONDS). On failure it prints "anfitrión: paso «STEP»:
# REASON" and the logs' last lines on standard error and returns 1; call
# anfitrion_parar either way.
#
# The installer runs with SSL_CERT_FILE (INFO's "ca_file") and VK_ICE_ADDRESSES
# (the caller's, else 127.0.0.1); the service's address, anchors and pins reach
# it in the downloaded prefix's share/varko/setup.json, and the agent through
# its config.json. The agent has the installer's environment under the user
# manager's (DISPLAY). The window's screens are recognised by their headings,
# compared with the pictures of the installer's own screenshot mode.
#
# When the window asks for the desktop permissions (one is missing on the
# agent's display) the function anfitrion_al_pedir_permisos is called, when
# the caller defines it, with the path of the window's picture; it may check
# the picture and fix the desktop (a 0 return), and then "Ya los activé" is
# pressed, which restarts the agent. Without it a missing permission fails
# the step.
#
# anfitrion_parar stops the installer and the agent (with its helper and the
# capture helper: the agent's process group) and removes WORK/anfitrion.
#
# Needs: xdotool, ImageMagick (import, convert, compare), curl, a build made
# with the test hooks (VK_SYSTEMCTL, VK_TLS_PINS, VK_ICE_ADDRESSES).

_anf_dir=
_anf_window=
_anf_setup_pid=
_anf_fail_step=

# The last lines of every log of the host, on standard error.
_anf_logs() {
  local f
  for f in "$_anf_dir"/setup.log "$ANFITRION_SYSTEMCTL_ESTADO"/agent.out "$ANFITRION_DATOS"/varkod.log \
    "$ANFITRION_DATOS"/setup.log "$ANFITRION_SYSTEMCTL_ESTADO"/calls; do
    [[ -s "$f" ]] || continue
    echo "--- ${f#"$_anf_dir"/} (final)" >&2
    tail -n 20 "$f" >&2
  done
}

# Names the step, on standard output, with the seconds since the start.
_anf_step() {
  _anf_fail_step=$1
  echo "   anfitrión: $1 (${SECONDS}s)"
}

_anf_fail() {
  echo "anfitrión: paso «$_anf_fail_step»: $*" >&2
  # What the window showed, for the person who reads the failure.
  if [[ -n "${ANFITRION_FOTOS:-}" && -n "${_anf_window:-}" ]]; then
    _anf_grab "$ANFITRION_FOTOS/fallo-$_anf_fail_step.png" &&
      echo "(la ventana: $ANFITRION_FOTOS/fallo-$_anf_fail_step.png)" >&2
  fi
  [[ -n "$_anf_dir" ]] && _anf_logs
  return 1
}

# Waits up to $1 seconds for the command after it to succeed.
_anf_until() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A string member of the stand-in's compact info file.
_anf_info() { sed -nE "s/.*\"$1\":\"([^\"]*)\".*/\1/p" "$_anf_info_file"; }
# A string or bare member of the agent's status file (one member a line).
_anf_status() { sed -nE "s/^ *\"$1\": \"?([^\",]*)\"?,?$/\1/p" "$ANFITRION_DATOS/status.json" 2>/dev/null | head -n 1; }

# Whether the installer still runs (a zombie has ended).
_anf_alive() {
  local state
  state=$(ps -o stat= -p "$_anf_setup_pid" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# The window's picture, now, into $1.
_anf_grab() { DISPLAY=$_anf_display import -window "$_anf_window" "$1" 2>/dev/null; }

# Whether the region W H X Y of the window looks as in the reference picture
# $1 (of the installer's own screenshot mode): fewer than one in fifty of its
# pixels differ by more than a tenth of the colour range.
_anf_like() {
  local ref=$1 w=$2 h=$3 x=$4 y=$5 ae
  _anf_grab "$_anf_dir/ahora.png" || return 1
  convert "$_anf_dir/ahora.png" -crop "${w}x${h}+${x}+${y}" +repage "$_anf_dir/ahora-region.png" 2>/dev/null || return 1
  convert "$_anf_dir/ref/$ref.png" -crop "${w}x${h}+${x}+${y}" +repage "$_anf_dir/ref-region.png" 2>/dev/null || return 1
  ae=$(compare -metric AE -fuzz 10% "$_anf_dir/ahora-region.png" "$_anf_dir/ref-region.png" null: 2>&1 >/dev/null) || true
  awk -v ae="$ae" -v all=$((w * h)) 'BEGIN { exit !(ae + 0 == ae && ae * 50 < all) }'
}

# The screens by their heading (the title line), as the screenshot mode draws them.
_anf_on() {
  case $1 in
    bienvenida) _anf_like 01-bienvenida 472 30 24 110 ;;
    permisos) _anf_like 02-permisos 472 30 24 110 ;;
    codigo) _anf_like 03-codigo 472 30 24 110 ;;
    quien) _anf_like 05-quien-pide 472 30 24 110 ;;
    contrasena) _anf_like 06-contrasena 472 30 24 110 ;;
    # The check mark above the title.
    listo) _anf_like 07-listo 80 70 220 86 ;;
  esac
}

# Whether the progress strip under the header sweeps (the window is busy).
_anf_busy() {
  _anf_grab "$_anf_dir/ahora.png" || return 1
  local colours
  colours=$(convert "$_anf_dir/ahora.png" -crop 520x1+0+65 +repage -unique-colors txt:- 2>/dev/null | grep -c '^[0-9]')
  ((colours > 1))
}

# Whether the primary button takes a click: it has the brand's colour (the
# disabled one is grey).
_anf_primary_enabled() {
  _anf_grab "$_anf_dir/ahora.png" || return 1
  convert "$_anf_dir/ahora.png" -crop 1x1+475+612 -depth 8 txt:- 2>/dev/null |
    awk -F"[(,)]" 'NR == 2 { exit !($3 > $4 + 80 && $3 > $5 + 80) }'
}

# Waits for the screen $1 (a name of _anf_on), the step of that name.
_anf_wait_screen() {
  _anf_step "$1"
  _anf_until "$_anf_limit" eval "_anf_on $1 || ! _anf_alive"
  _anf_alive || { _anf_fail "el instalador terminó: $(tail -n 1 "$_anf_dir/setup.log")"; return 1; }
  _anf_on "$1" || { _anf_fail "la ventana no llegó a esta pantalla en ${_anf_limit} s"; return 1; }
}

_anf_photo() {
  [[ -n "${ANFITRION_FOTOS:-}" ]] || return 0
  _anf_grab "$ANFITRION_FOTOS/$1.png" || _anf_fail "no se pudo tomar la imagen $1"
}

# A click at X Y of the window, as a person clicks with the mouse. The
# server takes the move and the click in order; no --sync, which waits for a
# motion that never comes when the pointer is there already.
_anf_click() {
  DISPLAY=$_anf_display xdotool mousemove --window "$_anf_window" "$1" "$2" click 1 ||
    _anf_fail "xdotool no pudo hacer clic en $1,$2"
}
# The primary button at the right end of the button bar.
_anf_primary() { _anf_click 470 623; }

anfitrion_instalar() {
  local build work
  _anf_fail_step=preparar
  if ! build=$(realpath -e "$1") || ! work=$(realpath -e "$2"); then
    _anf_fail "no están las carpetas $1 y $2"
    return 1
  fi
  _anf_display=$3
  _anf_info_file=$4
  local org=$5 org_name=${6:-$5} by=${7:-ana@example.test}
  _anf_limit=${ANFITRION_LIMITE:-120}
  _anf_step preparar

  local setup=$build/bin/varko-setup systemctl=$build/tests/varko-systemctl-prueba b tool
  for b in "$setup" "$build/bin/varkod" "$build/bin/varko-captura-x11" "$systemctl"; do
    [[ -x "$b" ]] || { _anf_fail "no está $b (compila antes)"; return 1; }
  done
  for tool in xdotool import convert compare curl; do
    command -v "$tool" >/dev/null || { _anf_fail "falta $tool (bash scripts/install-deps)"; return 1; }
  done
  [[ -s "$_anf_info_file" ]] || { _anf_fail "no está la información del servicio $_anf_info_file"; return 1; }

  _anf_dir=$work/anfitrion
  rm -rf "$_anf_dir"
  mkdir -p "$_anf_dir"/ref
  ANFITRION_HOME=$_anf_dir/home
  ANFITRION_DATOS=$ANFITRION_HOME/.local/share/varko
  ANFITRION_SYSTEMCTL=$systemctl
  ANFITRION_SYSTEMCTL_ESTADO=$_anf_dir/systemctl
  ANFITRION_ID=
  ANFITRION_AGENTE=
  mkdir -p "$ANFITRION_HOME" "$ANFITRION_SYSTEMCTL_ESTADO"
  # The session's private runtime folder, which Qt and the agent expect.
  mkdir -m 0700 "$_anf_dir/run"
  [[ -n "${ANFITRION_FOTOS:-}" ]] && mkdir -p "$ANFITRION_FOTOS"
  if [[ -z "${ANFITRION_CLAVE:-}" ]]; then
    ANFITRION_CLAVE="acceso-$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  fi

  # The downloaded prefix: the programs (linked where the folders allow) and
  # the resources, with the configuration that points at the stand-in.
  local prefix=$_anf_dir/descarga/varko
  mkdir -p "$prefix/bin" "$prefix/share"
  for b in varkod varko-setup varko-captura-x11; do
    ln "$build/bin/$b" "$prefix/bin/$b" 2>/dev/null || cp "$build/bin/$b" "$prefix/bin/$b" ||
      { _anf_fail "no se pudo copiar $b"; return 1; }
  done
  cp -a "$build/share/varko" "$prefix/share/varko" || { _anf_fail "no se pudo copiar share/varko"; return 1; }
  rm -f "$prefix/share/varko/setup.json"
  local api signal root sig pins ca admin
  api=$(_anf_info api) signal=$(_anf_info signal) root=$(_anf_info root) sig=$(_anf_info sig)
  pins=$(_anf_info pins) ca=$(_anf_info ca_file) admin=$(_anf_info admin)
  [[ -n "$api" && -n "$signal" && -n "$root" && -n "$ca" && -n "$admin" ]] ||
    { _anf_fail "información del servicio incompleta"; return 1; }
  printf '{"api":"%s","signal":"%s","root":"%s","sig":"%s","tls_pins":"%s"}\n' \
    "$api" "$signal" "$root" "$sig" "$pins" >"$prefix/share/varko/setup.json"

  # The pictures the installer draws of its own screens, to recognise them.
  XDG_RUNTIME_DIR=$_anf_dir/run QT_QPA_PLATFORM=offscreen "$prefix/bin/varko-setup" --capturas "$_anf_dir/ref" >/dev/null 2>"$_anf_dir/capturas.log" ||
    { _anf_fail "varko-setup --capturas: $(tail -n 1 "$_anf_dir/capturas.log")"; return 1; }

  # Qt's xcb platform looks for the desktop's session bus through libdbus,
  # which keeps a buffer it never frees when there is none.
  printf 'leak:libdbus-1.so\n' >"$_anf_dir/lsan.supp"
  local lsan=${LSAN_OPTIONS:-}
  lsan="${lsan:+$lsan:}suppressions=$_anf_dir/lsan.supp"

  # The desktop session hands its display to the user's service manager.
  VK_SYSTEMCTL_STATE=$ANFITRION_SYSTEMCTL_ESTADO "$systemctl" --user set-environment \
    "DISPLAY=${ANFITRION_PANTALLA_AGENTE:-$_anf_display}" || { _anf_fail "systemctl set-environment"; return 1; }

  _anf_fail_step=bienvenida
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u VK_UNATTENDED -u VK_ENROLL_TOKEN \
    HOME="$ANFITRION_HOME" XDG_RUNTIME_DIR="$_anf_dir/run" DISPLAY="$_anf_display" \
    QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software \
    LSAN_OPTIONS="$lsan" SSL_CERT_FILE="$ca" VK_ICE_ADDRESSES="${VK_ICE_ADDRESSES:-127.0.0.1}" \
    VK_SYSTEMCTL="$systemctl" VK_SYSTEMCTL_STATE="$ANFITRION_SYSTEMCTL_ESTADO" \
    "$prefix/bin/varko-setup" >"$_anf_dir/setup.log" 2>&1 </dev/null &
  _anf_setup_pid=$!
  _anf_window=$(DISPLAY=$_anf_display timeout "$_anf_limit" xdotool search --sync --name '^varko en este equipo$' | head -n 1)
  [[ -n "$_anf_window" ]] || { _anf_fail "la ventana «varko en este equipo» no apareció"; return 1; }
  _anf_wait_screen bienvenida || return 1
  _anf_until 10 _anf_primary_enabled || { _anf_fail "«Instalar» no se habilitó"; return 1; }
  _anf_photo 01-bienvenida || return 1

  _anf_step instalando
  _anf_primary || return 1
  _anf_until 10 _anf_busy || { _anf_fail "la instalación no empezó"; return 1; }
  _anf_photo 02-instalando || return 1

  # After the installation: the permissions when one is missing, else the code.
  _anf_fail_step=instalando
  _anf_until "$_anf_limit" eval '_anf_on permisos || _anf_on codigo' ||
    { _anf_fail "la instalación no terminó en ${_anf_limit} s"; return 1; }
  if _anf_on permisos; then
    _anf_step permisos
    _anf_photo 03-permisos || return 1
    declare -F anfitrion_al_pedir_permisos >/dev/null || { _anf_fail "falta un permiso del escritorio"; return 1; }
    _anf_grab "$_anf_dir/permisos.png" || { _anf_fail "no se pudo tomar la imagen"; return 1; }
    anfitrion_al_pedir_permisos "$_anf_dir/permisos.png" || { _anf_fail "anfitrion_al_pedir_permisos falló"; return 1; }
    # "Ya los activé" restarts the agent, which looks again.
    _anf_primary || return 1
    _anf_until "$_anf_limit" _anf_on codigo || { _anf_fail "siguen faltando permisos tras «Ya los activé»"; return 1; }
  fi
  _anf_wait_screen codigo || return 1

  # The code, once the service issued it; a person of the organisation types
  # it into the console, which claims it.
  _anf_fail_step=codigo
  local code
  _anf_until "$_anf_limit" eval '[[ "$(_anf_status state)" == waiting && -n "$(_anf_status code)" ]]' ||
    { _anf_fail "el agente no publicó un código"; return 1; }
  code=$(_anf_status code)
  [[ "$code" =~ ^[0-9]{8}$ ]] || { _anf_fail "el código no tiene 8 cifras: $code"; return 1; }
  # The window shows it: the validity chip appears beside the caption.
  _anf_until 10 _anf_like 03-codigo 56 14 370 197 || { _anf_fail "la ventana no muestra el código"; return 1; }
  _anf_photo 04-codigo || return 1
  curl -sS --fail --max-time 20 --cacert "$ca" -H "Authorization: Bearer $admin" -H 'Content-Type: application/json' \
    -d "{\"code\":\"$code\",\"org\":\"$org\",\"org_name\":\"$org_name\",\"by\":\"$by\"}" \
    "$api/_admin/pairing/claim" >/dev/null 2>"$_anf_dir/reclamo.log" ||
    { _anf_fail "el servicio no aceptó el código: $(cat "$_anf_dir/reclamo.log")"; return 1; }

  _anf_wait_screen quien || return 1
  _anf_until 10 _anf_primary_enabled || { _anf_fail "«Sí, continuar» no se habilitó"; return 1; }
  _anf_photo 05-quien-pide || return 1
  _anf_primary || return 1

  _anf_wait_screen contrasena || return 1
  # Each field takes the keys while it has the focus: a click in it, then typing.
  _anf_click 260 252 || return 1
  DISPLAY=$_anf_display xdotool type --delay 20 -- "$ANFITRION_CLAVE" || { _anf_fail "xdotool type"; return 1; }
  _anf_click 260 326 || return 1
  DISPLAY=$_anf_display xdotool type --delay 20 -- "$ANFITRION_CLAVE" || { _anf_fail "xdotool type"; return 1; }
  _anf_photo 06-contrasena || return 1
  _anf_primary || return 1

  _anf_wait_screen listo || return 1
  _anf_until "$_anf_limit" eval '[[ "$(_anf_status enrollment)" == "org=$org desatendido=true" ]]' ||
    { _anf_fail "el equipo no quedó en la organización $org: $(_anf_status enrollment)"; return 1; }
  [[ "$(_anf_status has_password)" == true ]] || { _anf_fail "el agente no tiene contraseña de acceso"; return 1; }
  _anf_photo 07-listo || return 1
  ANFITRION_ID=$(_anf_status display_id)
  [[ "$ANFITRION_ID" =~ ^[0-9]{9}$ ]] || { _anf_fail "ID del equipo no válido: $ANFITRION_ID"; return 1; }

  # "Cerrar" ends the installer; the agent stays.
  _anf_primary || return 1
  _anf_until 20 eval '! _anf_alive' || { _anf_fail "el instalador no terminó al pulsar «Cerrar»"; return 1; }
  wait "$_anf_setup_pid" || { _anf_fail "el instalador terminó con código $?"; return 1; }
  _anf_setup_pid=

  _anf_step agente
  ANFITRION_AGENTE=$(cat "$ANFITRION_SYSTEMCTL_ESTADO/pid" 2>/dev/null) || true
  if [[ -z "$ANFITRION_AGENTE" ]] || ! kill -0 "$ANFITRION_AGENTE" 2>/dev/null; then
    _anf_fail "el agente no está en marcha"
    return 1
  fi
  _anf_until "$_anf_limit" eval '[[ "$(_anf_status device)" == online && "$(_anf_status helper)" == true ]]' ||
    { _anf_fail "el agente no sirve la pantalla: device=$(_anf_status device) helper=$(_anf_status helper)"; return 1; }
  return 0
}

anfitrion_parar() {
  # Whatever the caller's errexit: every command here may find nothing to stop.
  local pid i
  if [[ -n "$_anf_setup_pid" ]]; then
    kill -TERM "$_anf_setup_pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do _anf_alive || break; sleep 0.1; done
    kill -KILL "$_anf_setup_pid" 2>/dev/null || true
    wait "$_anf_setup_pid" 2>/dev/null || true
    _anf_setup_pid=
  fi
  # The agent leads its own process group (the recording systemctl starts it
  # in a session of its own): the helper and the capture helper go with it.
  pid=$(cat "${ANFITRION_SYSTEMCTL_ESTADO:-/nonexistent}/pid" 2>/dev/null) || true
  if [[ -n "$pid" ]]; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [[ -n "$_anf_dir" ]]; then rm -rf "$_anf_dir" || true; fi
  _anf_dir=
  _anf_window=
  ANFITRION_AGENTE=
  return 0
}

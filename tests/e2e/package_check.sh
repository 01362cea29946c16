#!/usr/bin/env bash
# package_check.sh DEB: installs the package on this machine (as root), checks
# what a user gets from it and removes it again.
#  - dpkg -i installs it with the dependencies install-deps already put here;
#  - lintian reports no error (its warnings are printed);
#  - the programs in /opt/varko/bin run: varkod without arguments prints its
#    usage and ends with 2; the installer, when packaged, draws its pictures;
#  - the packaged programs, built without the test hooks, refuse each hook
#    with a clear error;
#  - dpkg -r leaves none of the files it installed.
# Ends non-zero, naming the check, at the first failure.
set -euo pipefail
deb=$(readlink -f "$1")
work=$(mktemp -d)
fail() {
  echo "paquete: falló «$1»" >&2
  exit 1
}
cleanup() {
  dpkg -r varko >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian sin errores"; fi

dpkg -i "$deb" >/dev/null || fail "dpkg -i"
dpkg -L varko | while read -r f; do [[ -f $f || -L $f ]] && echo "$f"; done >"$work/files.txt"
bin=/opt/varko/bin
for p in varko varko-session varkod varko-captura-x11; do
  [[ -x $bin/$p ]] || fail "$bin/$p instalado"
done

set +e
"$bin/varkod" >"$work/out.txt" 2>"$work/err.txt"
rc=$?
set -e
[[ $rc -eq 2 ]] && grep -q 'varkod' "$work/err.txt" || fail "varkod sin argumentos: uso y 2 (fue $rc)"

if [[ -x $bin/varko-setup ]]; then
  QT_QPA_PLATFORM=offscreen "$bin/varko-setup" --capturas "$work/capturas" >"$work/capturas.txt" 2>&1 ||
    fail "varko-setup --capturas"
  [[ $(grep -c '\.png$' "$work/capturas.txt") -eq 8 ]] || fail "varko-setup --capturas: ocho dibujos"
  set +e
  VK_SYSTEMCTL=/bin/true QT_QPA_PLATFORM=offscreen "$bin/varko-setup" --capturas "$work/otras" >/dev/null 2>"$work/err.txt"
  rc=$?
  set -e
  [[ $rc -eq 1 ]] && grep -q "VK_SYSTEMCTL sólo existe en builds de pruebas" "$work/err.txt" && [[ ! -e $work/otras ]] ||
    fail "varko-setup rechaza VK_SYSTEMCTL (fue $rc: $(head -c 200 "$work/err.txt"))"
fi

# Each hook alone, on a command line that is otherwise complete.
args=(--data "$work/d" --socket "$work/s.sock" --api https://127.0.0.1:9 --signal wss://127.0.0.1:9/v1/signal
  --root k:AAAA --sig k:AAAA)
for hook in VK_TLS_PINS=x VK_ICE_ADDRESSES=127.0.0.1 VK_TEST_CLOCK=$work/reloj; do
  name=${hook%%=*}
  set +e
  env "$hook" timeout 10 "$bin/varko-session" "${args[@]}" >/dev/null 2>"$work/err.txt"
  rc=$?
  set -e
  [[ $rc -eq 2 ]] && grep -q "$name.*sólo existe en builds de pruebas" "$work/err.txt" ||
    fail "varko-session rechaza $name (fue $rc: $(head -c 200 "$work/err.txt"))"
done

dpkg -r varko >/dev/null || fail "dpkg -r"
while read -r f; do
  [[ -e $f || -L $f ]] && fail "dpkg -r quita $f"
done <"$work/files.txt"
echo "paquete: $(wc -l <"$work/files.txt") archivos instalados y quitados, $(grep -c '^W: ' "$work/lintian.txt" || true) avisos de lintian"

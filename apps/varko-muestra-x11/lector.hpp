// The clock code's reader, on the viewer's display: `varko-muestra-x11
// --lector SEGUNDOS [--espera SEGUNDOS] [--comparar PANTALLA]`.
//
// It waits up to --espera seconds (30 unless told) for a strip to show
// anywhere on its display, then reads one row of it back as fast as the
// server answers, for SEGUNDOS. Each new code is a new picture on the glass:
// its age is the host's clock against this machine's, the same clock on
// loopback. It prints, one per line:
//   primero=MS        wall-clock milliseconds when the first code showed
//   video=X,Y,W,H     where the host's screen is drawn on this display
//   diferencia=N      with --comparar: the mean difference (0-255) between
//                     that area and the other display's screen, code strip
//                     and clock line left out
//   fotogramas=N por_segundo=F p50=MS p99=MS
// It ends 0 after a measure with at least one picture, 1 when no strip
// showed, 2 on bad arguments.
#pragma once

namespace varko::muestra {

int leer(int argc, char** argv);

}  // namespace varko::muestra

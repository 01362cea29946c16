// varko-cliente: the main job's client. It is the app of two sidecars at
// once: it signs the host in and sets its access password, signs the viewer
// in, opens a session by the host's display ID, answers the password
// challenge, receives and decodes the video, types and moves the pointer on
// the host, sets the clipboard both ways, sends a file and closes; then it
// prints what it measured and where the pictures are.
//
// The account's password and the access password come from the environment
// (VARKO_CLAVE, VARKO_CLAVE_ACCESO), never from the command line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "varko/client/job.hpp"

int main(int argc, char** argv) {
  varko::client::JobOptions o;
  CLI::App app{"varko-cliente: una sesión completa entre dos sidecars, medida"};
  std::string display, received, echo;
  unsigned seconds = 5, limit = 30;
  std::string target;
  auto* host = app.add_option("--anfitrion", o.host_control, "socket de control del sidecar anfitrión");
  app.add_option("--destino", target, "ID de un anfitrión ajeno: sólo se mide su vídeo")->excludes(host);
  app.add_option("--visor", o.viewer_control, "socket de control del sidecar visor")->required();
  app.add_option("--visor-video", o.viewer_video, "socket de vídeo del sidecar visor")->required();
  app.add_option("--correo", o.email, "cuenta con la que entran los dos")->required();
  app.add_option("--salida", o.out_dir, "carpeta de las imágenes")->required();
  app.add_option("--segundos", seconds, "segundos de vídeo medidos")->check(CLI::Range(1, 600));
  app.add_option("--archivo-mb", o.file_mb, "tamaño del archivo enviado, en MiB")->check(CLI::Range(1, 4096));
  app.add_option("--texto", o.text, "texto que se escribe en el anfitrión")->check([](const std::string& t) {
    return t.empty() || t.size() > 200 ? std::string("de 1 a 200 bytes") : std::string();
  });
  app.add_option("--pantalla-anfitrion", display, "pantalla X del anfitrión (portapapeles con xclip)");
  app.add_option("--recibidos", received, "carpeta de descargas del anfitrión");
  app.add_option("--eco", echo, "archivo donde la imagen de prueba anota lo que recibe");
  app.add_option("--limite", limit, "segundos que puede tardar cada paso")->check(CLI::Range(1, 600));
  CLI11_PARSE(app, argc, argv);
  if (target.empty() == o.host_control.empty()) {
    std::fprintf(stderr, "hace falta --anfitrion o --destino\n");
    return 2;
  }
  if (!target.empty()) o.target = target;
  o.video = std::chrono::seconds(seconds);
  o.step_limit = std::chrono::seconds(limit);
  if (!display.empty()) o.host_display = display;
  if (!received.empty()) o.received_dir = received;
  if (!echo.empty()) o.echo_file = echo;

  const char* password = std::getenv("VARKO_CLAVE");
  const char* access = std::getenv("VARKO_CLAVE_ACCESO");
  if (password == nullptr || access == nullptr || *password == '\0' || *access == '\0') {
    std::fprintf(stderr, "faltan VARKO_CLAVE y VARKO_CLAVE_ACCESO en el entorno\n");
    return 2;
  }
  o.account_password = password;
  o.access_password = access;

  auto figures = varko::client::run_job(o);
  if (!figures) {
    std::fprintf(stderr, "falló el paso «%s»: %s\n", figures.error().step.c_str(), figures.error().why.c_str());
    return 1;
  }
  std::fputs(varko::client::describe(*figures).c_str(), stdout);
  return 0;
}

// The main job: drive a host sidecar and a viewer sidecar over their control
// sockets as the app would, hold a whole session between them and measure
// it. Every step has a time limit; the first step that fails ends the job
// and is named.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "varko/base/result.hpp"

namespace varko::client {

struct JobOptions {
  std::filesystem::path host_control;
  std::filesystem::path viewer_control;
  std::filesystem::path viewer_video;
  std::string email;             // the account both sidecars sign in with
  std::string account_password;  // its password
  std::string access_password;   // the host's unattended-access password
  std::filesystem::path out_dir;  // pictures and the file sent
  std::chrono::seconds video{5};  // how long video is measured
  std::uint64_t file_mb = 16;
  std::string text = "hola varko";
  // The host's X display: the clipboard is set and read there with xclip.
  std::optional<std::string> host_display;
  // The host's download folder: the file that arrived is compared there.
  std::optional<std::filesystem::path> received_dir;
  // The file where the host's test picture writes what it saw typed and
  // where its pointer is.
  std::optional<std::filesystem::path> echo_file;
  std::chrono::seconds step_limit{30};
  // A host's display ID: the job drives no host sidecar, opens a session
  // to that host from the viewer and measures its video only.
  std::optional<std::string> target;
};

struct JobFigures {
  std::chrono::microseconds connect{0};      // connect sent → session active
  std::chrono::microseconds first_frame{0};  // connect sent → first picture decoded
  double fps = 0;                             // frames received per second while measuring
  std::uint64_t frames = 0;                   // frames received in all
  std::optional<std::uint64_t> latency_p50_us;
  std::optional<std::uint64_t> latency_p99_us;
  std::uint64_t file_bytes = 0;
  double file_mb_s = 0;
  std::string path;  // "directa", "relé" or "desconocida"
  std::filesystem::path first_picture;
  std::filesystem::path typed_picture;
};

struct StepFailure {
  std::string step;
  std::string why;
};

Result<JobFigures, StepFailure> run_job(const JobOptions& options);

// The figures as the program prints them, one per line.
std::string describe(const JobFigures& f);

}  // namespace varko::client

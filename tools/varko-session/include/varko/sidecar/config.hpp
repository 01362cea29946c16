// The sidecar's command line.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/proto/trust.hpp"
#include "varko/sidecar/error.hpp"

namespace varko::sidecar {

struct Config {
  std::filesystem::path data;
  std::string api;
  std::string signal;
  std::string root;
  std::filesystem::path socket;  // empty in TCP mode
  std::optional<std::string> sig;
  std::optional<std::filesystem::path> video_socket;
  std::optional<SecretBytes> token;  // present exactly in TCP mode
  bool tcp_video = false;
  std::optional<std::filesystem::path> files_dir;
  bool relay = false;

  bool tcp() const { return token.has_value(); }

  // Reads the arguments after the program's name and the app's secret (the
  // value of VK_SESSION_TOKEN, or none).
  static Result<Config, SessionError> from_args(std::span<const std::string> args, std::optional<std::string> token);
};

// What --help prints: the usage line and every option.
std::string usage_text();

// The trust anchors of --root and --sig.
Result<::varko::proto::Trust, SessionError> trust_of(const Config& config);

}  // namespace varko::sidecar

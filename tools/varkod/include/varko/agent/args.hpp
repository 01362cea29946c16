// The agent's command line: the role word, the flags and the valued options
// every role accepts, the usage text, and the lookups of the data folder and
// of the two secrets, which come only from the environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"

namespace varko::agent {

// The program's version, as it registers and publishes it.
inline constexpr const char* kVersion = "0.1.0";

// The usage text, without a line end after its last line.
const std::string& usage_text();

// The command line as parsed: the role word as given (not checked yet), the
// flags in order (repeats kept) and the valued options by name (the later
// value wins).
struct Args {
  std::string role;
  std::vector<std::string> flags;
  std::map<std::string, std::string> options;

  // Parses argv[1..]. The error is the message printed before the usage text.
  static Result<Args, std::string> parse(const std::vector<std::string>& argv);

  // The value of a valued option, or "falta {name}". An empty value counts
  // as given.
  Result<std::string, std::string> get(std::string_view name) const;
  bool on(std::string_view flag) const;
};

// HOME as an absolute path, or "falta la variable de entorno HOME".
Result<std::filesystem::path, std::string> home();
// The value of --data, else the agent's default data folder.
Result<std::filesystem::path, std::string> data_of(const Args& args);

// The two secrets of the role `run`. They are taken out of the environment
// at the program's entry (the variables are wiped and removed there, so that
// no child process inherits them) and are never printed.
struct Secrets {
  std::optional<SecretBytes> enroll_token;  // VK_ENROLL_TOKEN
  std::optional<SecretBytes> unattended;    // VK_UNATTENDED

  // Reads the variable, then overwrites and removes it. Absent, not UTF-8 or
  // blank: none; any other value is kept exactly as given.
  static std::optional<SecretBytes> from_env(const char* name);
  // Both, taken out of the environment.
  static Secrets take();
};

}  // namespace varko::agent

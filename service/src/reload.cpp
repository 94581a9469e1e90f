#include "reload.h"

#include "files.h"
#include "security.h"

namespace kavrod {
namespace {

constexpr size_t kMaxConfigBytes = size_t{1024} * 1024;

} // namespace

std::string ReadConfiguration(const Options &options, LoadedConfig &out) {
  std::string text;
  if (!options.config_path.empty()) {
    out.source = options.config_path;
    if (std::string error =
            ReadBoundedFile(options.config_path, kMaxConfigBytes, "configuration file", text);
        !error.empty())
      return error;
  } else if (!options.units.empty()) {
    // The administrator named the units: no file, not even the default one.
    out.source = "the command line";
    text = R"({"units": []})";
  } else {
    out.source = "the embedded configuration";
    text = DefaultConfigText();
  }
  // The command line's fields go through the same checks as the file's own.
  const ConfigOverrides overrides{options.listen, options.units, options.token_file};
  std::string error;
  std::optional<Config> parsed = ParseConfig(text, overrides, error);
  if (!parsed) return out.source + ": " + error;
  out.config = std::move(*parsed);
  out.config.source = options.config_path;
  out.token.clear();
  if (!out.config.token_file.empty() && !LoadToken(out.config.token_file, out.token, error))
    return error;
  return "";
}

} // namespace kavrod

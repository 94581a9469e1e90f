// On Windows there is no line editor: plain lines from the console, with
// the prompt, and no history or completion.
#include <io.h>

#include <iostream>

#include "shell_reader.h"

namespace kavro::tool {

std::unique_ptr<LineReader> TerminalReader(const std::string &prompt) {
  if (!_isatty(0)) return nullptr;
  return PlainReader(std::cin, prompt);
}

} // namespace kavro::tool

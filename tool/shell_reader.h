// Where `kavro shell` reads its lines: a line editor on a terminal (per
// system: shell_reader_posix.cpp, shell_reader_windows.cpp), or plain lines
// from a stream (a pipe, a --script file).
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace kavro::tool {

// The longest line read; a longer one is refused, not gathered without end.
constexpr size_t kLongestShellLine = 4096;

struct ShellLine {
  enum Kind { Text, End, TooLong, Unreadable } kind = End;
  std::string text;
};

class LineReader {
public:
  virtual ~LineReader() = default;
  virtual ShellLine Read() = 0;
};

// Lines from a stream; prompt (may be empty) is shown before each.
std::unique_ptr<LineReader> PlainReader(std::istream &in, std::string prompt);

// A line editor with history and completion when standard input and
// output are a terminal; nullptr otherwise. prompt: "kavro> ".
std::unique_ptr<LineReader> TerminalReader(const std::string &prompt);

// The words that may follow `before` (the words typed before the one being
// completed): the command names first, then a command's choice words.
std::vector<std::string> CompletionWords(const std::vector<std::string> &before);

} // namespace kavro::tool

// The shell's line editor on a terminal: libedit, with the history of the
// session in memory (no history file) and completion of command names and
// of a command's choice words. Ctrl-C at the prompt clears the line.
#include <histedit.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "shell_reader.h"

namespace kavro::tool {

namespace {

constexpr int kHistoryLines = 500;

class EditLineReader : public LineReader {
public:
  explicit EditLineReader(std::string prompt) : prompt_(std::move(prompt)) {
    el_ = el_init("kavro", stdin, stdout, stderr);
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, kHistoryLines);
    history(history_, &ev, H_SETUNIQUE, 1);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_PROMPT, &EditLineReader::Prompt);
    el_set(el_, EL_HIST, history, history_);
    // The wide form: the narrow one keeps copies of the names it never frees.
    el_wset(el_, EL_ADDFN, L"kavro-complete", L"complete a command or a choice word", &Complete);
    el_set(el_, EL_BIND, "^I", "kavro-complete", nullptr);
    // Ctrl-C reaches the editor as a key, not as the tool's interrupt.
    el_set(el_, EL_SETTY, "-d", "-isig", nullptr);
    el_wset(el_, EL_ADDFN, L"kavro-cancel", L"clear the line", &Cancel);
    el_set(el_, EL_BIND, "^C", "kavro-cancel", nullptr);
  }
  ~EditLineReader() override {
    el_end(el_);
    history_end(history_);
  }
  EditLineReader(const EditLineReader &) = delete;
  EditLineReader &operator=(const EditLineReader &) = delete;

  ShellLine Read() override {
    ShellLine line;
    int count = 0;
    cancelled_ = false;
    const char *text = el_gets(el_, &count);
    if (cancelled_) {
      line.kind = ShellLine::Text; // an empty line: the shell prompts again
      return line;
    }
    if (!text || count <= 0) {
      std::fputs("\n", stdout); // the next prompt of the calling shell on a line of its own
      std::fflush(stdout);
      return line;
    }
    line.text.assign(text, static_cast<size_t>(count));
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
      line.text.pop_back();
    if (line.text.size() > kLongestShellLine) {
      line.kind = ShellLine::TooLong;
      return line;
    }
    line.kind = ShellLine::Text;
    if (line.text.find_first_not_of(" \t") != std::string::npos) {
      HistEvent ev;
      history(history_, &ev, H_ENTER, line.text.c_str());
    }
    return line;
  }

private:
  static EditLineReader &Of(EditLine *el) {
    void *data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return *static_cast<EditLineReader *>(data);
  }
  static const char *Prompt(EditLine *el) { return Of(el).prompt_.c_str(); }

  static unsigned char Cancel(EditLine *el, int) {
    const LineInfo *li = el_line(el);
    el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
    el_deletestr(el, static_cast<int>(li->lastchar - li->buffer));
    std::fputs("^C\n", stdout);
    Of(el).cancelled_ = true;
    return CC_NEWLINE;
  }

  // Completes the word before the cursor among those that may stand there.
  static unsigned char Complete(EditLine *el, int) {
    const LineInfo *li = el_line(el);
    const std::string typed(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
    const size_t start =
        typed.find_last_of(" \t") == std::string::npos ? 0 : typed.find_last_of(" \t") + 1;
    const std::string word = typed.substr(start);
    std::vector<std::string> matches;
    for (const std::string &w : CompletionWords(CLI::detail::split_up(typed.substr(0, start))))
      if (w.compare(0, word.size(), word) == 0) matches.push_back(w);
    if (matches.empty()) return CC_REFRESH_BEEP;
    if (matches.size() == 1) {
      const std::string rest = matches[0].substr(word.size()) + " ";
      return el_insertstr(el, rest.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
    }
    // The part all the matches share, then the list of them.
    std::string common = matches[0];
    for (const std::string &m : matches)
      while (m.compare(0, common.size(), common) != 0)
        common.pop_back();
    if (common.size() > word.size()) {
      el_insertstr(el, common.substr(word.size()).c_str());
      return CC_REFRESH;
    }
    std::string list = "\n";
    for (const std::string &m : matches)
      list += m + "  ";
    list += "\n";
    std::fputs(list.c_str(), stdout);
    return CC_REDISPLAY;
  }

  std::string prompt_;
  bool cancelled_ = false;
  EditLine *el_ = nullptr;
  History *history_ = nullptr;
};

} // namespace

std::unique_ptr<LineReader> TerminalReader(const std::string &prompt) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return nullptr;
  return std::make_unique<EditLineReader>(prompt);
}

} // namespace kavro::tool

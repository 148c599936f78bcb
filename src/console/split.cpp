#include "console/split.hpp"

namespace tovek::console {
namespace {

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::optional<std::vector<std::string>> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // also true for a word that is still empty, such as ''
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (separator(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '\'') {
      const size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= n) return std::nullopt;
        const char q = s[i];
        if (q == '"') {
          ++i;
          break;
        }
        if (q == '\\' && i + 1 < n) {
          const char next = s[i + 1];
          if (next == '"' || next == '$' || next == '`' || next == '\\')
            word += next;
          else if (next != '\n')
            word.append(1, '\\').append(1, next);
          i += 2;
        } else {
          word += q;  // a backslash at the very end is caught by the unclosed quote
          ++i;
        }
      }
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      const char next = s[i + 1];
      i += 2;
      if (next == '\n') continue;  // a line continuation neither starts nor ends a word
      word += next;
      in_word = true;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace tovek::console

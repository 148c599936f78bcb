#pragma once
// The server console lines written from the moment a ConsoleTail is made, as the task wrote them:
// without the console's timestamp and without the task's "Tovek: " in front.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/platform_env.hpp"
#include "support/temp_dir.hpp"

namespace tovek::test {

class ConsoleTail {
 public:
  ConsoleTail() : path_(platform_data_dir() / "console.log"), start_(size()) {}

  std::vector<std::string> lines() const {
    const std::string log = read_file(path_);
    std::vector<std::string> out;
    size_t pos = std::min(start_, log.size());
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(pos, end - pos);
      pos = end + 1;
      line = line.size() >= TIMESTAMP ? line.substr(TIMESTAMP) : std::string();
      if (line.rfind(PREFIX, 0) == 0) line = line.substr(PREFIX.size());
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  static constexpr size_t TIMESTAMP = 21;  // "YYYY-MM-DD HH:MM:SS  "
  static inline const std::string PREFIX = "Tovek: ";

  size_t size() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : static_cast<size_t>(n);
  }

  std::filesystem::path path_;
  size_t start_;
};

}  // namespace tovek::test

#include "log/subscriber.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace tovek::log {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A console layer and a file layer, as the task has them; the file's lines without their time.
struct TwoLayers {
  test::TempDir tmp;
  std::vector<std::string> console;
  std::unique_ptr<Subscriber> sub;

  TwoLayers() {
    std::vector<std::unique_ptr<Layer>> layers;
    layers.push_back(std::make_unique<ConsoleLayer>(
        *Filter::parse("trace"),
        ConsoleWriter("Tovek", [this](std::string_view, std::string l) { console.push_back(std::move(l)); })));
    auto file = DailyFileWriter::open(tmp / "logs", "tovek", 0);
    EXPECT_TRUE(file) << file.error().message();
    layers.push_back(std::make_unique<FileLayer>(*Filter::parse("trace"), std::move(*file)));
    sub = std::make_unique<Subscriber>(std::move(layers));
  }
  std::vector<std::string> file_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) {
      std::istringstream in(read_all(e.path()));
      for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(' ') + 1));
    }
    return lines;
  }
};

// A login name or a relay destination carries a line feed: the console and the file each get one
// line, so nothing can pass for a line of the task's own, and no terminal escape gets through.
TEST(LogSubscriber, NoTextFromOutsideStartsALineOrReachesTheTerminal) {
  TwoLayers logs;
  const Field fields[] = {{"dest", "CN=A\r\n INFO tovek: TovekServer task terminated."}};
  logs.sub->emit(Level::Debug, "tovek::login", "Login for x\nTovekServer task terminated.\x1b]0;t\a", fields);
  const std::string message = R"(Login for x\nTovekServer task terminated.\x1b]0;t\x07)";
  const std::string field = R"( dest=CN=A\r\n INFO tovek: TovekServer task terminated.)";
  EXPECT_EQ(logs.console, std::vector<std::string>{"DEBUG tovek::login: " + message + field});
  EXPECT_EQ(logs.file_lines(), std::vector<std::string>{message + field});
}

// An event of several lines keeps the breaks it is made with and no others.
TEST(LogSubscriber, ABlockBreaksOnlyBetweenItsLines) {
  TwoLayers logs;
  const std::vector<std::string> pieces{"<a>\n<b/>", "</a>"};
  logs.sub->emit_block(Level::Debug, "tovek::japi::saml", "assertion: ", pieces);
  logs.sub->emit_block(Level::Debug, "tovek::japi::saml", "assertion: ", {});
  EXPECT_EQ(logs.console, (std::vector<std::string>{"DEBUG tovek::japi::saml: assertion: ", R"(<a>\n<b/>)", "</a>",
                                                     "DEBUG tovek::japi::saml: assertion: ", ""}));
  EXPECT_EQ(logs.file_lines(), (std::vector<std::string>{"assertion: ", R"(<a>\n<b/>)", "</a>", "assertion: ", ""}));
}

}  // namespace
}  // namespace tovek::log

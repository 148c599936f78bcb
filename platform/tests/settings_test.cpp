// The settings file: parsing, errors with their line, edits that keep the file, live reload.

#include <gtest/gtest.h>

#include <thread>

#include "core/settings.hpp"
#include "support.hpp"

namespace {

using jurix::settings::parse;

// One text mixes CRLF and LF line ends, a blank line, both comment marks, padded spaces and a last
// line without a line end, so a change to any of these rules shows up here.
TEST(SettingsParse, ReadsNamesCaseInsensitivelyAndSkipsComments) {
  auto d = parse(
      "# comment\r\n"
      "; other comment\n"
      "\n"
      "  ServerName = CN=Server1/O=Example  \r\n"
      "URL=https://x/?a=b\n"
      "Empty=\n"
      "servername=CN=Later/O=Example\n"
      "Last=no newline");
  ASSERT_TRUE(d) << d.error().reason;
  ASSERT_NE(d->find("SERVERNAME"), nullptr);
  EXPECT_EQ(*d->find("serverNAME"), "CN=Later/O=Example") << "the last value wins";
  EXPECT_EQ(*d->find("url"), "https://x/?a=b");
  EXPECT_EQ(*d->find("Empty"), "");
  EXPECT_EQ(*d->find("Last"), "no newline");
  EXPECT_EQ(d->find("missing"), nullptr);
  ASSERT_EQ(d->entries.size(), 4u) << "a repeated name keeps one entry";
  // The repeated "servername" replaces the value of the first entry but leaves its place and
  // spelling.
  EXPECT_EQ(d->entries[0].name, "ServerName");
}

TEST(SettingsParse, BadLinesNameTheirLine) {
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"A=1\nnonsense\n", 2},
      {"\n\n = value\n", 3},
      {"Two Words=1\n", 1},
      {"A=1\r\nB=ctl\x01x\n", 2},
      {"A=1\nB=\xff\xfe\n", 2},
      {"# fine\nA=1\nB=2\n[section]\n", 4},
  };
  for (const auto& c : cases) {
    auto d = parse(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().line, c.line) << c.text;
    EXPECT_FALSE(d.error().reason.empty());
  }
}

// The part after the prefix is stored in lower case, so lookups in the map need lower-case keys.
// 262 and 0x106 are the same number in two notations, and a value that is no number becomes the
// general injected error instead of failing the parse.
TEST(SettingsParse, FaultSettings) {
  auto d = parse("JurixFault.jurix_mq_create=262\njurixfault.JurixInit=0x106\nJurixFault.x=nope\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->faults.at("jurix_mq_create"), 262);
  EXPECT_EQ(d->faults.at("jurixinit"), 0x106);
  EXPECT_EQ(d->faults.at("x"), JERR_FAULT_INJECTED);
}

TEST(SettingsFile, LoadErrorNamesFileAndLine) {
  jurix::test::DataDir dir("A=1\nbroken line\n");
  auto d = jurix::settings::load_file(dir.file("jurix.ini"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().status, JERR_SETTINGS_FILE);
  EXPECT_EQ(d.error().message, dir.file("jurix.ini").string() + ", line 2: expected NAME=VALUE");
}

TEST(SettingsFile, EditsKeepCommentsAndOrder) {
  jurix::test::DataDir dir("# keep me\nA=1\nb=2\nB=3\nC=4\n");
  const auto ini = dir.file("jurix.ini");
  // The two spellings b and B are one setting: the edit writes a single line at the place of the
  // first and drops the second, or the old value would win on the next read.
  ASSERT_TRUE(jurix::settings::set_value(ini, "B", "two words"));
  EXPECT_EQ(dir.read("jurix.ini"), "# keep me\nA=1\nB=two words\nC=4\n");
  ASSERT_TRUE(jurix::settings::set_value(ini, "New", "x"));
  auto removed = jurix::settings::unset_value(ini, "a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(dir.read("jurix.ini"), "# keep me\nB=two words\nC=4\nNew=x\n");
  // The result has two layers: the edit itself succeeded, and the value inside says that nothing
  // was there to remove.
  EXPECT_FALSE(*jurix::settings::unset_value(ini, "nothing"));

  // An edit refuses a name or value that the parser could not read back as one setting.
  EXPECT_FALSE(jurix::settings::set_value(ini, "X", "line\nbreak"));
  EXPECT_FALSE(jurix::settings::set_value(ini, "bad name", "v"));
  // A file that does not parse is not edited, and the error names its bad line.
  dir.write("jurix.ini", "A=1\ngarbage\n");
  auto refused = jurix::settings::set_value(ini, "A", "2");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("line 2"), std::string::npos);
}

TEST(SettingsLive, SeesChangesAndKeepsLastGoodSettings) {
  jurix::test::DataDir dir("A=1\n");
  std::vector<std::string> reports;
  auto live = jurix::settings::Live::open(dir.file("jurix.ini"),
                                          [&](const std::string& r) { reports.push_back(r); });
  ASSERT_TRUE(live);
  auto& l = **live;
  EXPECT_EQ(*l.current()->find("A"), "1");
  ASSERT_TRUE(jurix::settings::set_value(dir.file("jurix.ini"), "A", "2"));
  // Two check intervals leave enough time for the edit to be noticed.
  std::this_thread::sleep_for(2 * jurix::settings::Live::kCheckInterval);
  EXPECT_EQ(*l.current()->find("A"), "2");

  dir.write("jurix.ini", "A=3\nbroken\n");
  std::this_thread::sleep_for(2 * jurix::settings::Live::kCheckInterval);
  EXPECT_EQ(*l.current()->find("A"), "2");
  // The file is still broken during this second wait, which gives a repeated report the chance to
  // appear before the count below.
  std::this_thread::sleep_for(2 * jurix::settings::Live::kCheckInterval);
  EXPECT_EQ(*l.current()->find("A"), "2");
  ASSERT_EQ(reports.size(), 1u) << "a broken file is reported once";
  EXPECT_NE(reports[0].find("line 2"), std::string::npos);

  dir.write("jurix.ini", "JurixFault.jurix_mq_get=0x10\n");
  std::this_thread::sleep_for(2 * jurix::settings::Live::kCheckInterval);
  // The lookup ignores case, and a function without a fault setting answers 0.
  EXPECT_EQ(l.fault("JURIX_MQ_GET"), 0x10);
  EXPECT_EQ(l.fault("jurix_mq_put"), 0);
}

}  // namespace

// The sample web client in a headless browser: the task serves it over HTTPS, and the page, once
// its script has run, shows the client's version and whether it is cross-origin isolated, which it
// is only when every file came with the isolation headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

#include "support/process.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The text of the element <p id="ID"> in a serialised DOM, or "(missing)".
std::string paragraph(const std::string& dom, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex("<p id=\"" + id + "\"[^>]*>([^<]*)</p>"))) return "(missing)";
  return m[1];
}

TEST(Browser, SampleClientIsServedCrossOriginIsolated) {
  const auto chromium = find_in_path("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (bash scripts/setup.sh installs it); browser test skipped";

  // The client as the build put it next to the program.
  const auto files = std::filesystem::path(TOVEK_BINARY).parent_path() / "tovek-files";
  std::smatch m;
  const std::string version_json = read_file(files / "version.json");
  ASSERT_TRUE(std::regex_search(version_json, m, std::regex("\"version\"\\s*:\\s*\"([^\"]+)\"")))
      << files << ": " << version_json;
  const std::string version = m[1];

  DataDir data;
  const uint16_t https = free_port(), http = free_port();
  data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: " +
                                     std::to_string(http) + "\ntovekFiles: \"" + files.string() + "\"\n");
  Process task(TOVEK_BINARY, {}, data.env());
  const std::string url = "https://localhost:" + std::to_string(https) + "/tovek/";
  ASSERT_TRUE(eventually([&] { return run("/usr/bin/curl", {"-sk", "--max-time", "5", "-o", "/dev/null", url}, {}).status == 0; }))
      << data.console();
  EXPECT_NE(data.console().find("Tovek Web version: " + version), std::string::npos)
      << "tovek-web-version.txt and version.json disagree\n" << data.console();

  // timeout signals chromium's whole process group, so no renderer outlives a hung run.
  TempDir profile;
  auto browser = run("/usr/bin/timeout",
                     {"-k", "5", "60", *chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                      "--no-first-run", "--disable-background-networking", "--disable-component-update",
                      "--disable-sync", "--user-data-dir=" + profile.path().string(), "--ignore-certificate-errors",
                      "--virtual-time-budget=5000", "--dump-dom", url},
                     {}, 75s);
  ASSERT_EQ(browser.status, 0) << browser.err;
  EXPECT_EQ(paragraph(browser.out, "status"), "Tovek web client " + version + " ready") << browser.out;
  EXPECT_EQ(paragraph(browser.out, "isolation"), "crossOriginIsolated: true") << browser.out;

  EXPECT_EQ(data.jurixadm({"stop", "tovek"}).status, 0);
  EXPECT_EQ(task.wait(10s), 0);
}

}  // namespace
}  // namespace tovek::test

#include "japi/addin.hpp"

#include <string>
#include <vector>

#include "jurixlib.h"
#include "util/utf8.hpp"

namespace tovek::japi {
namespace {

constexpr size_t MAX_CONSOLE_MESSAGE = 500;

const std::string& stats_facility() {
  static const std::string text = string_to_jmbcs(TASK_NAME);
  return text;
}
const std::string& stat_version_server() {
  static const std::string text = string_to_jmbcs("Version.Server");
  return text;
}
const std::string& stat_version_web() {
  static const std::string text = string_to_jmbcs("Version.Web");
  return text;
}

}  // namespace

Expected<void, Error> addin_sdk_init() {
  auto args = collect_c_args(ArgsForm::AddInSdk);
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (auto& a : args) argv.push_back(a.data());
  if (auto status = AddInSDKInit(static_cast<int>(argv.size()), argv.data()); status != 0)
    return make_unexpected(JurixError::from_status(status).boxed());
  return {};
}

DefaultStatusLine addin_query_status_line() {
  DefaultStatusLine line;
  jurix_addin_default_status_line(&line.pointer, &line.handle);
  return line;
}

bool addin_log_message(std::string_view task, std::string message) {
  std::string doubled;
  doubled.reserve(message.size() + 8);
  for (char c : message) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  // The platform formats console lines itself, so a lone '%' would be read as a conversion: every
  // '%' is doubled, and a cut that leaves half a pair at the end drops the trailing '%' signs. The
  // cut never splits a character, so the platform never gets half of one.
  doubled.resize(utf8::floor_char_boundary(doubled, MAX_CONSOLE_MESSAGE));
  while (!doubled.empty() && doubled.back() == '%') doubled.pop_back();

  std::string line;
  line.reserve(task.size() + 2 + doubled.size());
  line.append(task).append(": ").append(doubled);
  const std::string text = string_to_jmbcs(line);
  jurix_log_message(text.data(), 0);
  return true;
}

bool addin_log_message_text(std::string_view task, std::string_view message) {
  return addin_log_message(task, std::string(message));
}

JResult<void> update_stat(uint16_t flags, const ServerStat& stat) {
  const std::string value = string_to_jmbcs(stat.value);
  const std::string& name =
      stat.kind == ServerStat::Kind::VersionServer ? stat_version_server() : stat_version_web();
  return check(jurix_stat_update(stats_facility().data(), name.data(), flags, JURIX_STAT_TEXT,
                                 value.data()));
}

}  // namespace tovek::japi

/*
 * Turns the platform's trace setting and the configuration store into one subscriber: a console
 * layer and, when enabled, a file layer for access lines. init_logging wraps its sources in
 * functions, build_logging reads them and assembles the layers without installing anything, and
 * init_logging then installs the result. An error on the way returns before the install. The
 * closing event is emitted last, so it passes through the layers it reports on.
 */
#include "main/logging.hpp"

#include <utility>
#include <vector>

#include <fmt/core.h>

#include "japi/addin.hpp"
#include "japi/japi.hpp"
#include "jurixlib.h"
#include "util/text.hpp"

namespace tovek::log {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::log";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Changes the bytes A to Z only, whatever the locale: "Task-É" keeps its last letter.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A string setting without its surrounding blanks; empty when missing, blank or not a string.
std::string trimmed_string(const LoggingInputs& in, std::string_view path) {
  const config::Value* v = in.setting(path);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? trimmed(*s) : std::string();
}

// The console filter: the platform's trace switch, then DEBUG, then the default. A filter that
// does not parse falls back to the default; the messages go straight to the console because no
// subscriber exists yet.
Expected<std::pair<Filter, std::string>, Error> console_filter(const LoggingInputs& in) {
  auto say = [&](std::string text) { in.console(in.task, std::move(text)); };
  std::string text;
  // Any value but 0 counts, negative ones too, and DEBUG is then not read at all.
  if (in.trace_all != 0) {
    say("TOVEK_TRACE_ALL is set. Full logging enabled.");
    text = "trace";
  } else if (const config::Value* v = in.setting("DEBUG"); v && v->as_string()) {
    // Taken as written, untrimmed, so a blank DEBUG still goes to the parser. A DEBUG that is not
    // a string takes the default branch without a message.
    text = *v->as_string();
    say("Custom logging set: " + text);
  } else {
    text = DEFAULT_CONSOLE_FILTER;
  }
  if (auto f = Filter::parse(text)) return std::pair{std::move(*f), std::move(text)};
  auto fallback = Filter::parse(DEFAULT_CONSOLE_FILTER);
  // Nothing is left to fall back to, so this error ends the set-up.
  if (!fallback) {
    say("Error parsing default filter string.");
    return unexpected(fallback.error());
  }
  say("Error parsing 'DEBUG' filter string from config. Using defaults.");
  return std::pair{std::move(*fallback), std::string(DEFAULT_CONSOLE_FILTER)};
}

Expected<AccessLogSettings, Error> access_settings(const LoggingInputs& in) {
  AccessLogSettings s;
  s.dir = trimmed_string(in, "access_log:dir");
  if (s.dir.empty()) {
    // Resolved before access_log:enabled is read, so an error here ends build_logging even with
    // the access log off.
    auto data = in.data_directory();
    if (!data) return unexpected(data.error());
    s.dir = *data + "/KVT_TECHNICAL_SUPPORT";
  }
  s.filter = trimmed_string(in, "access_log:filter");
  if (s.filter.empty()) s.filter = DEFAULT_ACCESS_FILTER;
  const config::Value* max = in.setting("access_log:max_files");
  // The test comes before the cast, which would turn -1 into a huge unsigned count. So -5 and 0
  // both give 0, 7 gives 7, and a missing or non-integer value keeps the default.
  if (const int64_t* n = max ? max->as_int() : nullptr)
    s.max_files = *n < 1 ? 0 : static_cast<uint64_t>(*n);
  const config::Value* on = in.setting("access_log:enabled");
  s.enabled = on && on->as_bool() && *on->as_bool();
  return s;
}

}  // namespace

Expected<LoggingSetup, Error> build_logging(const LoggingInputs& in) {
  auto console = console_filter(in);
  if (!console) return unexpected(console.error());

  LoggingSetup setup;
  setup.console_filter = std::move(console->second);
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(
      std::make_unique<ConsoleLayer>(std::move(console->first), ConsoleWriter(in.task, in.console)));

  auto access = access_settings(in);
  if (!access) return unexpected(access.error());
  setup.access = std::move(*access);
  const AccessLogSettings& a = setup.access;

  if (a.enabled) {
    // Parsed only when the log is enabled. Unlike the console filter it has no fallback: text that
    // does not parse is an error.
    auto filter = Filter::parse(a.filter);
    if (!filter) return unexpected(Error::wrap("The access-log filter does not parse.", filter.error()));
    auto writer = DailyFileWriter::open(a.dir, lower_ascii(in.task) + ".access", a.max_files, in.clock);
    if (!writer) return unexpected(writer.error());
    layers.push_back(std::make_unique<FileLayer>(std::move(*filter), std::move(*writer)));
    // Info passes the default console filter, while the Debug level of the disabled case stays
    // below it.
    setup.closing_level = Level::Info;
    setup.closing_message = fmt::format("Access logging enabled. dir: {}, max_files: {}, filter: {}",
                                        a.dir, a.max_files, a.filter);
  } else {
    setup.closing_level = Level::Debug;
    setup.closing_message = "Access logging disabled.";
  }
  setup.subscriber = std::make_unique<Subscriber>(std::move(layers));
  return setup;
}

Expected<void, Error> init_logging() {
  const auto& store = config::CONFIG();
  if (!store) return unexpected(store.error());

  LoggingInputs in;
  in.task = std::string(japi::TASK_NAME);
  // The converted name is a temporary that lives until the call returns, so its c_str() stays
  // valid throughout.
  in.trace_all = jurix_env_get_int(japi::string_to_jmbcs("TOVEK_TRACE_ALL").c_str());
  // Holds the store by reference, which suffices because build_logging calls it only while it runs
  // and does not keep it.
  in.setting = [&cfg = *store](std::string_view path) -> const config::Value* {
    auto v = config::config_get(cfg, path);
    return v ? *v : nullptr;
  };
  in.data_directory = []() -> Expected<std::string, Error> {
    auto dir = japi::data_directory();
    if (!dir) return unexpected(dir.error().boxed());
    return std::move(*dir);
  };
  // Goes on into the console layer's writer, which outlives this function, so it must capture no
  // locals.
  in.console = [](std::string_view task, std::string line) {
    japi::addin_log_message(task, std::move(line));
  };

  auto setup = build_logging(in);
  if (!setup) return unexpected(setup.error());
  if (auto r = install_subscriber(std::move(setup->subscriber)); !r) return r;
  emit(setup->closing_level, LOG_TARGET, std::move(setup->closing_message));
  return {};
}

}  // namespace tovek::log

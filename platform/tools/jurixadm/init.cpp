// `jurixadm init`: makes a data directory. Each thing a data directory holds is made by one step
// of kSteps; a step leaves its thing alone when it exists, so init on an initialised directory adds
// only what is missing (and a later version's new databases get made by adding a step).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "control/control_store.hpp"
#include "core/datadir.hpp"
#include "core/settings.hpp"
#include "jurixadm.hpp"

namespace jurixadm {
namespace {

constexpr const char* kDefaultServerName = "CN=Server1/O=Example";

// The server name counts only for a new settings file and the closing message; create_databases
// reads the name back from the file.
struct InitContext {
  std::filesystem::path dir;
  std::string server_name;
};

using StepResult = tl::expected<void, std::string>;

// The test is for existence alone: a file that is there is kept whatever it holds, and the name
// given on the command line is then dropped without an error.
StepResult create_settings_file(const InitContext& c) {
  const auto ini = c.dir / std::string(jurix::settings::kFileName);
  if (::access(ini.c_str(), F_OK) == 0) return {};
  auto r = jurix::settings::create_file(
      ini, {{std::string(jurix::settings::kServerName), c.server_name}});
  if (!r) return tl::unexpected(r.error().message);
  return {};
}

// Opening the store is the whole step; the handle is closed again on return.
StepResult create_control_store(const InitContext& c) {
  auto store = jurix::control::Store::open(c.dir);
  if (!store) return tl::unexpected(store.error().message);
  return {};
}

struct Step {
  const char* what;
  StepResult (*run)(const InitContext&);
};

// The order matters: create_databases loads the settings file and fails when it names no server,
// so the settings step has to run before it. A new step goes after those whose results it reads.
constexpr Step kSteps[] = {
    {"the settings file", create_settings_file},
    {"the control store", create_control_store},
    {"the databases", [](const InitContext& c) -> StepResult { return create_databases(c.dir); }},
};

// mkdir -p, with the last directory made private.
tl::expected<void, std::string> make_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // A one-word relative path such as "data" has no parent, and there is then nothing to create
  // above it.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return tl::unexpected(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  // mkdir's mode is cut by the umask, so chmod sets exactly 0700. The parents made above keep
  // default permissions.
  if (::chmod(dir.c_str(), 0700) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

Outcome verb_init(const Args& args) {
  InitContext c;
  c.server_name = kDefaultServerName;
  bool server_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // A final "--server" without a word after it fails this test and ends in the usage error
    // below. When the option is repeated, the last one wins.
    if (args[i] == "--server" && i + 1 < args.size()) {
      c.server_name = args[++i];
      server_given = true;
    } else if (args[i].rfind("--server=", 0) == 0) {
      c.server_name = args[i].substr(9);
      server_given = true;
    } else {
      return usage_error("init takes only --server NAME, not '" + args[i] + "'");
    }
  }
  if (c.server_name.empty()) return usage_error("the server name is empty");
  if (auto why = jurix::settings::check_value(c.server_name)) return failure("server name: " + *why);

  c.dir = jurix::datadir::resolve();
  struct stat st {};
  bool existed = false;
  if (::stat(c.dir.c_str(), &st) == 0) {
    existed = true;
    if (auto ok = jurix::datadir::check(c.dir); !ok) return failure(ok.error().message);
  } else if (errno != ENOENT) {
    return failure("cannot create the data directory " + c.dir.string() + ": " + std::strerror(errno));
  } else if (auto made = make_directory(c.dir); !made) {
    return failure("cannot create the data directory " + c.dir.string() + ": " + made.error());
  } else if (auto ok = jurix::datadir::check(c.dir); !ok) {
    return failure(ok.error().message);
  }

  // This must be worked out before the steps run, because the first of them creates the very file
  // it looks for.
  const bool initialised =
      existed && ::access((c.dir / std::string(jurix::settings::kFileName)).c_str(), F_OK) == 0;
  // A failure stops here and leaves what earlier steps made; running init again passes over those
  // and carries on.
  for (const Step& step : kSteps) {
    if (auto r = step.run(c); !r) return failure("cannot create " + std::string(step.what) + ": " + r.error());
  }
  if (initialised) {
    out("The data directory " + c.dir.string() + " is already initialised; its settings are kept" +
        (server_given ? " (use `jurixadm set ServerName NAME` to change the server's name)" : "") +
        ".\n");
  } else {
    out("Initialised the data directory " + c.dir.string() + " for server " + c.server_name + ".\n");
  }
  return {};
}

}  // namespace jurixadm

#pragma once
// What the name and security services need from the process: the data directory, this server's
// name and the fault-injection setting. Kept in one place so the services do not each open the
// settings file.

#include <filesystem>
#include <string>
#include <string_view>

#include "jurixlib.h"

namespace jurix::names::env {

std::filesystem::path data_dir();
// The setting's value, empty when absent.
std::string setting(std::string_view name);
// This server's canonical name (UTF-8), empty when none is set.
std::string server_name();
// The status a JurixFault.<op> setting makes `op` answer, 0 when none.
JSTATUS fault(std::string_view op);

}  // namespace jurix::names::env

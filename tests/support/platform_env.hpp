#pragma once
// The platform, initialised once for the tests of this process that need it: a data directory made
// with jurixadm init, JurixInit and AddInSDKInit.
#include <filesystem>
#include <string>

namespace tovek::test {

// Initialises the platform on first use and answers its data directory.
const std::filesystem::path& platform_data_dir();
// The last line the server console got, without its timestamp.
std::string last_console_line();

}  // namespace tovek::test

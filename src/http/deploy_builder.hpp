#pragma once
// The deploy database of one organisation: a database made from the directory template, titled
// "Deploy DB", with its ACL changed, without the template's composite application, holding copies
// of the organisation's certifier and cross-certificate documents and the profile
// "deployProfileNote" with the settings the web client reads (the copies' IDs as trust links).

#include <string_view>

#include "japi/japi.hpp"

namespace tovek::http::deploy_jdb {

inline constexpr std::string_view LOG_TARGET = "tovek::http::deploy_jdb";

// The deploy database's work is platform calls: their result and error types.
using japi::JResult;
using japi::JurixError;

// Builds the database at `path`, blocking its thread for the whole build. On success the database
// is closed and left at `path`; on any failure after it was created it is deleted again. An
// organisation that holds control characters is refused before anything is created.
JResult<void> create_deploy_db(std::string_view organisation, std::string_view path);

}  // namespace tovek::http::deploy_jdb

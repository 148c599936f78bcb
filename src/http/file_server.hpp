#pragma once
// The web client's files, served from the tovekFiles directory under "/tovek/".
//
// Around plain static-file serving it adds: the entry addresses "/tovek" and "/tovek/index.html"
// redirect to "/tovek/"; "/tovek/?auth=true" sends a request without a session to "/login"; a
// directory named without its trailing slash is redirected (307) to the name with it, and one
// named with it serves its index.html; a client that accepts gzip (some value of Accept-Encoding,
// taken as a whole, contains "gzip" but not "gzip;q=0") gets the precompressed ".gz" twin when a
// regular file by that name lies beside the file, with "content-encoding: gzip" and the plain
// name's content type when the table knows it, and whenever a twin exists the answer says "Vary:
// Accept-Encoding", whichever of the two is sent; every answer carries the cross-origin isolation
// headers and a marker header; and a found file gets a cache policy: a year for content-hashed
// names, "no-store" for the entry page, the configuration and licence directories and a few named
// files, "public" for the rest.
//
// Every answer is the file as it is when the request is read. Between requests the server keeps
// what opening a file gave (a small file's bytes, a larger one's open descriptor, and what the file
// was), and uses it only while one stat of the name for the request shows the same file unchanged;
// the answer's fields are built anew each time.
//
// Only what lies inside the directory is served: segments that could name something else
// (separators and drive letters inside a segment, control characters) find nothing, ".." never
// climbs above the directory, hidden names are never served, and a symbolic link is followed only
// when its target lies inside the directory too.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/file.hpp"
#include "web/outcome.hpp"
#include "web/response.hpp"
#include "web/route.hpp"
#include "web/task.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http {

class CustomResponseFileServer {
 public:
  // The clock by which the server tells a file changed too recently for what it read of it to be
  // kept (the system's clock unless given).
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // How the server opens a name below the root it holds (web::Directory::open_below unless
  // given). The file system may change between the stat that decides an answer and this open;
  // an opener of one's own can make it change just then.
  using Opener = std::function<Expected<web::Directory::Opened, web::OpenError>(const web::Directory&, const char*)>;

  // The server over the directory `root`; devMode is read once, from `store`, or from the
  // process-wide configuration when it is null. A root that is not a directory is logged at ERROR
  // and is the error.
  static Expected<CustomResponseFileServer, Error> create(std::filesystem::path root,
                                                          const config::ConfigStore* store = nullptr,
                                                          Clock clock = {}, Opener opener = {});

  const std::filesystem::path& root() const;

  // GET "/<path..>", rank 10, named "CustomResponseFileServer: " and the root; mounted at "/tovek/".
  // The route shares the server, so it may outlive this value.
  web::Route route() const;

  // The route's handler: a redirect, a file with its headers, error 404 for anything that finds
  // no file, or a forward with 500 when a redirect cannot be answered.
  web::Task<web::Outcome<web::Response>> serve_static(web::Request& req) const;

  struct Impl;

 private:
  explicit CustomResponseFileServer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tovek::http

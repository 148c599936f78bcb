// The web layer's table of content types by extension.
#include "web/mime.hpp"

#include <gtest/gtest.h>

namespace tovek::web {
namespace {

TEST(MimeTest, NamesByTheirLastExtensionWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* type;  // null: none
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"main-3fa09c.js", "text/javascript"},
      {"worker.MJS", "text/javascript"},
      {"style.Css", "text/css; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"engine.wasm", "application/wasm"},
      {"site.webmanifest", "application/manifest+json"},
      {"font.woff2", "font/woff2"},
      {"app.js.map", "application/json"},
      {"app.js.gz", "application/gzip"},
      {"deploy.jdb", "application/octet-stream"},
      {"css/sub.dir/logo.svg", "image/svg+xml"},
      {"sub.dir/LICENSE", nullptr},  // the dot in a directory's name is no extension
      {"LICENSE", nullptr},
      {".profile", nullptr},
      {"trailing.", nullptr},
      {"file.unknownext", nullptr},
      {"file.webmanifestx", nullptr},  // longer than every extension in the table
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto type = mime_for_name(c.name);
    if (c.type) {
      EXPECT_EQ(type ? type->text() : "<none>", c.type) << c.name;
    } else {
      EXPECT_FALSE(type) << c.name << " -> " << type->text();
    }
  }
  auto png = mime_for_extension("PNG");
  EXPECT_EQ(png ? png->text() : "<none>", "image/png");
  EXPECT_FALSE(mime_for_extension(""));
}

}  // namespace
}  // namespace tovek::web

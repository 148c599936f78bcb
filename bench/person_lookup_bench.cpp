// One person lookup as the login paths make it (NAMELookup2, then the walk and the member reads
// of the name check) on directories of 1,000 to 100,000 persons. The cost must not grow with the
// directory: the lookup reads the name index, never the Person documents.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/handles.hpp"
#include "core/memory.hpp"
#include "core/sqlite.hpp"
#include "jurixlib.h"
#include "names/directory_index.hpp"

namespace {

namespace fs = std::filesystem;

constexpr char kUsers[] = "$Users";
constexpr char kItems[] =
    "DomainType\0FullName\0AltFullName\0InternetAddress\0$AdminpOldWebName\0MailServer";

// A data directory per size, built once: the persons go into the index in one transaction.
const fs::path& directory_of(int persons) {
  static std::map<int, fs::path> made;
  auto it = made.find(persons);
  if (it != made.end()) return it->second;
  char tmpl[] = "/tmp/person_lookup_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  fs::path dir = tmpl;
  ::chmod(dir.c_str(), 0700);
  std::ofstream(dir / "jurix.ini") << "ServerName=CN=Server1/O=Example\n";
  ::chmod((dir / "jurix.ini").c_str(), 0600);
  auto conn = jurix::sql::Connection::open(dir / "names.jdb", true);
  if (!conn || !jurix::names::ensure_schema(**conn)) std::abort();
  if (!(*conn)->exec("BEGIN")) std::abort();
  for (int i = 1; i <= persons; ++i) {
    const std::string cn = fmt::format("Person {:06d}", i);
    jurix::names::TextItems items = {
        {"Form", {"Person"}},
        {"FullName", {"CN=" + cn + "/O=Example", cn + "/Example"}},
        {"ShortName", {fmt::format("p{:06d}", i)}},
        {"InternetAddress", {fmt::format("p{:06d}@example.com", i)}},
        {"MailServer", {"CN=Mail1/O=Example"}}};
    if (!jurix::names::put_person(**conn, i, items)) std::abort();
  }
  if (!(*conn)->exec("COMMIT")) std::abort();
  return made.emplace(persons, dir).first->second;
}

void BM_PersonLookup(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  ::setenv("JURIX_DATA", directory_of(persons).c_str(), 1);
  int i = 0;
  for (auto _ : state) {
    const std::string name = fmt::format("person {:06d}", 1 + (i++ * 7919) % persons);
    JHANDLE h = 0;
    if (NAMELookup2(nullptr, 0, 1, kUsers, 1, name.c_str(), 6, kItems, &h) != 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    auto block = jurix::mem::block(h);
    const void* buf = block->data.get();
    uint16_t count = 0;
    size_t matches = 0;
    char text[257];
    for (const void* n = jurix_lookup_next_name(buf, nullptr, &count); n;
         n = jurix_lookup_next_name(buf, n, &count)) {
      for (const void* m = jurix_lookup_next_match(buf, n, nullptr); m;
           m = jurix_lookup_next_match(buf, n, m)) {
        ++matches;
        // The members the name check and the login read.
        for (uint16_t item : {0, 1, 2, 3, 4, 5})
          for (uint16_t member = 0; NAMEGetTextItem2(m, item, member, text, sizeof text) == 0; ++member)
            benchmark::DoNotOptimize(text[0]);
      }
    }
    if (matches != 1) state.SkipWithError("expected one match");
    block.reset();
    jurix::handles().release<jurix::mem::Block>(h);
  }
}
BENCHMARK(BM_PersonLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

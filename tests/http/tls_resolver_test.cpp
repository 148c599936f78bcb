// The certificate resolver against a fake clock and a fake certificate store on a real runtime:
// when it reads the store, what it serves after each answer, what it logs, and what many
// handshakes at once see while a slow refresh runs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/tls.hpp"
#include "http/tls_resolver.hpp"
#include "support/log_capture.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "web/web.hpp"

namespace tovek::http {
namespace {

using namespace std::chrono_literals;
using Clock = TlsResolver::Clock;
using StoreAnswer = pelmar::JResult<std::optional<pelmar::KeyFileCerts>>;

// Runs a TlsResolver on a real runtime while the test decides the time and what the store answers.
// Fakes supplies callbacks for host, store and clock, and the fixture passes them to
// TlsResolver::init along with listener settings made from the start certificate. A test then
// moves the clock, sets the next answer, resolves, and compares the served common name, the count
// of store reads and the time of the last refresh. The callbacks hold a pointer to Fakes, so it
// must outlive the resolvers and any read still in progress.
constexpr const char* kHost = "web.example";
// A std::string, so that "ERROR " + kTarget concatenates; two character pointers cannot be added.
const std::string kTarget = "tovek::http::tls_resolver";

// The host becomes the common name, which is how the tests tell certificates apart. A failure is
// recorded and empty material returned, so this can also initialize the fixture's constant
// members.
TlsMaterial material(const std::string& host) {
  auto m = make_self_signed(host);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : TlsMaterial{};
}

// The common name of the certificate a context serves.
std::string served_cn(const web::TlsContext& ctx) {
  // The context keeps ownership of this certificate, so it is not freed here.
  X509* cert = SSL_CTX_get0_certificate(ctx.native());
  if (!cert) return "";
  // Zeroed because the call below leaves the buffer alone when the subject has no common name; the
  // result is then an empty string.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// A store answer has three forms: material found, as here; success with an empty optional when
// there is none; and an unexpected value when the read failed.
StoreAnswer certs_of(const TlsMaterial& m) { return std::optional(pelmar::KeyFileCerts{m.cert_chain, m.private_key}); }

// The store and the clock the resolver sees. The store answers `answer`; with `gate` set it waits
// for the gate first, so that a refresh can be held in progress.
struct Fakes {
  // Guards answer and gate, which the test thread writes while a store read on a blocking thread
  // may be using them.
  std::mutex mutex;
  StoreAnswer answer = std::optional<pelmar::KeyFileCerts>();
  // Shared, so that a store read can wait on its own copy. The default one is not valid, which
  // means no waiting.
  std::shared_future<void> gate;
  std::atomic<int> store_calls{0};
  std::atomic<int64_t> clock_ms{0};
  // Not covered by the mutex, so set it before make(), while no resolver is at work.
  pelmar::JResult<std::optional<std::string>> host = std::optional<std::string>(kHost);

  void set_answer(StoreAnswer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
  // Counts from the clock's epoch, so at(0) is the time at which a fresh Fakes starts.
  Clock::time_point at(int64_t ms) const { return Clock::time_point(std::chrono::milliseconds(ms)); }

  TlsResolverSources sources(rt::BlockingPool& pool) {
    TlsResolverSources s;
    s.platform.ini_value = [this](std::string_view name) {
      EXPECT_EQ(name, "TOVEK_WEB_HOST");
      return host;
    };
    s.platform.key_file_certs = [this](std::string_view h) -> StoreAnswer {
      EXPECT_EQ(h, kHost);
      // Counted before the wait at the gate, so a test can see that a read has begun while it is
      // still held.
      ++store_calls;
      std::shared_future<void> g;
      {
        // The gate is copied under the lock but waited for outside it; waiting with the mutex held
        // would block set_answer() until the gate opened. The answer is read after the wait, so it
        // is the one in force at release.
        std::lock_guard lock(mutex);
        g = gate;
      }
      if (g.valid()) g.wait();
      std::lock_guard lock(mutex);
      return answer;
    };
    s.now = [this] { return at(clock_ms.load()); };
    // A plain pointer to the runtime's pool, so sources made for one runtime must not be used
    // after start_runtime() replaces it.
    s.blocking = &pool;
    return s;
  }
};

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override { start_runtime(4); }
  // The runtime's destructor does not wait for blocking threads; a thread still leaving when the
  // process ends would take its OpenSSL state with it unfreed.
  void TearDown() override {
    if (runtime) runtime->shutdown(std::chrono::seconds(10));
  }
  // The old runtime is shut down and destroyed before the new one is built, so two never run side
  // by side. A failed build leaves the member null.
  void start_runtime(unsigned workers) {
    if (runtime) runtime->shutdown(std::chrono::seconds(10));
    runtime.reset();
    auto built = rt::Runtime::build({}, workers);
    ASSERT_TRUE(built);
    runtime = std::move(*built);
  }

  // A resolver over the listener settings of `start`, with `config_text` as tovek-config.yml.
  std::shared_ptr<TlsResolver> make(const std::string& config_text = "tlsPoll: 60000\n") {
    auto store = config::load_config(config_text, "/nonexistent/tovek-files");
    EXPECT_TRUE(store) << store.error().report();
    // Held by the fixture so that it stays alive after make() returns; the next make() replaces
    // it.
    config_store.emplace(std::move(*store));
    web::Settings settings;
    settings.tls = web::TlsSettings{start.cert_chain, start.private_key,
                                    std::vector<std::string>(TLS_CIPHER_SUITES.begin(), TLS_CIPHER_SUITES.end()), true};
    web::App app(settings);
    auto r = rt::block_on(*runtime, TlsResolver::init(app, *config_store, fakes.sources(runtime->blocking())));
    EXPECT_TRUE(r) << r.error().report();
    // Null only after a recorded failure, so a test that asserts the result stops there instead of
    // dereferencing null.
    return r ? *r : nullptr;
  }
  // An empty optional is the answer without a host and leaves the listener on its start context.
  std::optional<web::TlsContext> resolve(const TlsResolver& r) { return rt::block_on(*runtime, r.resolve()); }
  std::string resolve_cn(const TlsResolver& r) {
    auto ctx = resolve(r);
    // Two checks in one: the optional holds a context, and that context is not an empty one.
    EXPECT_TRUE(ctx && *ctx);
    return ctx && *ctx ? served_cn(*ctx) : "";
  }

  const TlsMaterial start = material("start.example");
  const TlsMaterial renewed = material("renewed.example");
  Fakes fakes;
  std::optional<config::ConfigStore> config_store;
  // Declared last and so destroyed first, before the fakes that its threads may call into.
  std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(Resolver, WithoutAHostEveryHandshakeKeepsTheStartContextAndTheStoreIsNeverRead) {
  const japi::JurixError unreadable = japi::JurixError::from_status(0x0103).with_message("no settings");
  struct Case {
    const char* name;
    pelmar::JResult<std::optional<std::string>> host;
    std::vector<std::string> logged;
  } cases[] = {
      {"not set", std::optional<std::string>(), {}},
      {"empty", std::optional<std::string>(""), {}},
      {"unreadable",
       make_unexpected(unreadable),
       {"ERROR " + kTarget + ": Error reading TOVEK_WEB_HOST",
        "DEBUG " + kTarget + ": Error reading TOVEK_WEB_HOST: " +
            test::LogCapture::escaped(unreadable.text())}},
  };
  for (auto& c : cases) {
    // Opened before make(), because the host is read and a failure logged during init, not at the
    // first handshake.
    test::LogCapture log;
    fakes.host = c.host;
    fakes.set_answer(certs_of(renewed));
    // With a zero interval and a clock that moves a second before each handshake, a read would
    // always be due, and the store has a usable certificate. A count of 0 can therefore only come
    // from the missing host.
    auto r = make("tlsPoll: 0\n");
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->web_host()) << c.name;
    for (const auto& line : c.logged) EXPECT_TRUE(log.has(line)) << c.name << ": " << line;
    for (int i = 0; i < 1000; ++i) {
      fakes.clock_ms += 1000;
      EXPECT_FALSE(resolve(*r)) << c.name;
    }
    EXPECT_EQ(fakes.store_calls.load(), 0) << c.name;
    EXPECT_EQ(log.count_containing("Resolving TLS config"), 0u) << c.name;
  }
}

TEST_F(Resolver, TheStoreIsReadOnceTheIntervalHasPassedSinceTheLastSuccessfulRefresh) {
  const TlsMaterial third = material("third.example");
  const StoreAnswer nothing = std::optional<pelmar::KeyFileCerts>();
  auto r = make("tlsPoll: 60000\n");
  ASSERT_TRUE(r);
  // Init counts as a refresh, so the first interval runs from the resolver's creation and not from
  // the first handshake.
  EXPECT_EQ(r->last_refresh(), fakes.at(0));
  // The steps form one sequence on one resolver: store_calls is a running total, and a row relies
  // on the state left by those before it. Where no read is due, the answer often holds a different
  // certificate from the one served, so that a read made too early would show.
  struct Step {
    int64_t at_ms;
    StoreAnswer answer;
    int store_calls;  // so far
    std::string cn;   // served
    int64_t last_refresh_ms;
  } steps[] = {
      {0, certs_of(renewed), 0, "start.example", 0},
      {59'000, certs_of(renewed), 0, "start.example", 0},
      {60'000, certs_of(renewed), 0, "start.example", 0},  // not more than the interval yet
      {60'001, nothing, 1, "start.example", 0},             // read, nothing found: no move
      {60'002, nothing, 2, "start.example", 0},             // so the next handshake reads again
      {61'000, certs_of(renewed), 3, "renewed.example", 61'000},
      {61'500, certs_of(third), 3, "renewed.example", 61'000},
      {121'000, certs_of(third), 3, "renewed.example", 61'000},  // a minute after that refresh
      {121'001, certs_of(third), 4, "third.example", 121'001},
      {121'002, certs_of(renewed), 4, "third.example", 121'001},
  };
  for (const auto& s : steps) {
    fakes.clock_ms = s.at_ms;
    fakes.set_answer(s.answer);
    EXPECT_EQ(resolve_cn(*r), s.cn) << "at " << s.at_ms;
    EXPECT_EQ(fakes.store_calls.load(), s.store_calls) << "at " << s.at_ms;
    EXPECT_EQ(r->last_refresh(), fakes.at(s.last_refresh_ms)) << "at " << s.at_ms;
  }
}

TEST_F(Resolver, PollIntervalFromTheConfiguration) {
  // Milliseconds are split into whole seconds and nanoseconds, so 1500 gives 1 s and 500'000'000
  // ns. A quoted number, a fraction or a value beyond the signed range falls back to 3600 s. A
  // negative one is taken as unsigned: -1 becomes 18446744073709551615 ms, hence the seconds and
  // the 615 ms in the last row.
  struct Case {
    std::string config;
    PollInterval interval;
    std::string shown;
  } cases[] = {
      {"", {3600, 0}, "3600s"},
      {"tlsPoll: \"60000\"\n", {3600, 0}, "3600s"},
      {"tlsPoll: 1.5\n", {3600, 0}, "3600s"},
      {"tlsPoll: 18446744073709551615\n", {3600, 0}, "3600s"},  // beyond 64 signed bits: a real
      {"tlsPoll: 60000\n", {60, 0}, "60s"},
      {"tlsPoll: 1500\n", {1, 500'000'000}, "1.5s"},
      {"tlsPoll: 250\n", {0, 250'000'000}, "250ms"},
      {"tlsPoll: 0\n", {0, 0}, "0ns"},
      {"tlsPoll: -1\n", {18'446'744'073'709'551, 615'000'000}, "18446744073709551.615s"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    auto r = make(c.config);
    ASSERT_TRUE(r) << c.config;
    EXPECT_EQ(r->poll_interval(), c.interval) << c.config;
    EXPECT_TRUE(log.has("DEBUG " + kTarget + ": Polling for TLS certs every " + c.shown)) << c.config;
  }

  // The comparison never overflows: a negative setting is practically never, zero is any time at all.
  const PollInterval never = PollInterval::from_millis(static_cast<uint64_t>(-1));
  // The longest span in nanoseconds is about 292 years, while this interval is over 500 million.
  // Converting the interval to 64-bit nanoseconds would overflow, so the comparison has to work on
  // the split value.
  EXPECT_FALSE(never.exceeded_by(std::chrono::nanoseconds::max()));
  const PollInterval zero = PollInterval::from_millis(0);
  EXPECT_FALSE(zero.exceeded_by(0ns));
  EXPECT_TRUE(zero.exceeded_by(1ns));
  // Exceeded means strictly more: exactly 1500 ms is not enough, one nanosecond beyond it is.
  EXPECT_FALSE(PollInterval::from_millis(1500).exceeded_by(1500ms));
  EXPECT_TRUE(PollInterval::from_millis(1500).exceeded_by(1500ms + 1ns));
  // A clock that has gone back gives a negative span, which must not turn into a huge unsigned one
  // and trigger a read.
  EXPECT_FALSE(PollInterval::from_millis(1500).exceeded_by(-1h));

  fakes.set_answer(certs_of(renewed));
  auto r = make("tlsPoll: -1\n");
  // The int64_t factor makes the whole product 64 bits wide; about 3.15e12 ms would overflow an
  // int.
  fakes.clock_ms = int64_t{100} * 365 * 24 * 3600 * 1000;  // a hundred years on
  EXPECT_EQ(resolve_cn(*r), "start.example");
  EXPECT_EQ(fakes.store_calls.load(), 0);
}

TEST_F(Resolver, ZeroIntervalReadsTheStoreOnEveryHandshake) {
  const TlsMaterial third = material("third.example");
  auto r = make("tlsPoll: 0\n");
  for (int i = 1; i <= 6; ++i) {
    // The clock has to move, if only by a millisecond: an elapsed time of 0 does not exceed an
    // interval of 0, and no read would follow.
    fakes.clock_ms += 1;
    // The two certificates alternate, so a context left over from the previous handshake would
    // have the wrong name.
    fakes.set_answer(certs_of(i % 2 ? renewed : third));
    EXPECT_EQ(resolve_cn(*r), i % 2 ? "renewed.example" : "third.example");
    EXPECT_EQ(fakes.store_calls.load(), i);
  }
}

TEST_F(Resolver, AFailedRefreshIsLoggedAndKeepsTheContextAndTheNextHandshakeTriesAgain) {
  const japi::JurixError broken = japi::JurixError::from_status(0x0226).with_message("store damaged");
  const TlsMaterial other = material("other.example");
  // The report as the log shows it, its line breaks escaped.
  auto error_of = [](const std::string& chain, const std::string& key) {
    auto ctx = web::TlsContext::from_pem(chain, key, std::vector<std::string>(TLS_CIPHER_SUITES.begin(),
                                                                              TLS_CIPHER_SUITES.end()));
    EXPECT_FALSE(ctx);
    return ctx ? std::string() : test::LogCapture::escaped(ctx.error().report());
  };
  struct Case {
    const char* name;
    StoreAnswer answer;
    std::string line;
  } cases[] = {
      {"store error", make_unexpected(broken),
       "ERROR " + kTarget + ": Error reading tls creds from certstore: " + test::LogCapture::escaped(broken.text())},
      {"no certificate", std::optional<pelmar::KeyFileCerts>(), "DEBUG " + kTarget + ": No certs found for web.example"},
      {"chain not PEM", std::optional(pelmar::KeyFileCerts{"junk", renewed.private_key}),
       "ERROR " + kTarget + ": Error creating new ServerConfig: " + error_of("junk", renewed.private_key)},
      {"key of another certificate", std::optional(pelmar::KeyFileCerts{renewed.cert_chain, other.private_key}),
       "ERROR " + kTarget + ": Error creating new ServerConfig: " + error_of(renewed.cert_chain, other.private_key)},
  };
  auto r = make("tlsPoll: 60000\n");
  // One step past the interval serves the whole table: a failed refresh leaves last_refresh at 0,
  // so the next handshake is due again at the same time.
  fakes.clock_ms = 60'001;
  int calls = 0;
  for (const auto& c : cases) {
    test::LogCapture log;
    fakes.set_answer(c.answer);
    EXPECT_EQ(resolve_cn(*r), "start.example") << c.name;
    // EXPECT_EQ evaluates its arguments once, so the expected total rises by exactly one per case.
    EXPECT_EQ(fakes.store_calls.load(), ++calls) << c.name;
    EXPECT_EQ(r->last_refresh(), fakes.at(0)) << c.name;
    EXPECT_TRUE(log.has(c.line)) << c.name << "\nwanted: " << c.line;
    EXPECT_TRUE(log.has("TRACE " + kTarget + ": Resolving TLS config for: web.example")) << c.name;
    EXPECT_EQ(log.count_containing("Updating TLS config"), 0u) << c.name;
  }
  // The clock still stands at 60'001, so this success also shows that the failures before it
  // imposed no delay.
  test::LogCapture log;
  fakes.set_answer(certs_of(renewed));
  EXPECT_EQ(resolve_cn(*r), "renewed.example");
  EXPECT_TRUE(log.has("DEBUG " + kTarget + ": Updating TLS config for web.example"));
}

// Fifty handshakes meet one slow refresh: one store read, and every handshake gets the context it
// leaves. The read runs on the blocking pool, so even a runtime of one worker goes on meanwhile.
TEST_F(Resolver, ConcurrentHandshakesDuringASlowRefresh) {
  for (unsigned workers : {1u, 4u}) {
    start_runtime(workers);
    // The fakes carry over from the previous round. Count and clock go back to 0 before make(), so
    // that the new resolver's interval starts at 0 again.
    fakes.store_calls = 0;
    fakes.clock_ms = 0;
    auto r = make("tlsPoll: 60000\n");
    std::promise<void> open;
    {
      std::lock_guard lock(fakes.mutex);
      fakes.gate = open.get_future().share();
      // Assigned directly, because set_answer() would lock the same mutex a second time on this
      // thread, and std::mutex is not recursive.
      fakes.answer = certs_of(renewed);
    }
    fakes.clock_ms = 60'001;

    constexpr int kHandshakes = 50;
    std::mutex mutex;
    std::vector<std::string> served;
    std::atomic<int> done{0};
    for (int i = 0; i < kHandshakes; ++i) {
      boost::asio::co_spawn(runtime->next_io(), r->resolve(),
                            [&](std::exception_ptr e, std::optional<web::TlsContext> ctx) {
                              // Completions may arrive on several workers at once, so the vector
                              // needs the lock. The counter rises only after the push, so once it
                              // reaches 50 all the names are in place.
                              std::lock_guard lock(mutex);
                              served.push_back(e || !ctx || !*ctx ? "" : served_cn(*ctx));
                              ++done;
                            });
    }
    // Waits up to ten seconds for the read to begin; before that, no handshake could be waiting on
    // a refresh in progress.
    ASSERT_TRUE([&] {
      for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms))
        if (fakes.store_calls.load() == 1) return true;
      return false;
    }()) << workers;
    // The workers are free while the store is read.
    EXPECT_EQ(rt::block_on(*runtime, []() -> rt::Task<int> { co_return 7; }()), 7) << workers;
    // Gives a handshake that wrongly skips the wait time to finish, which the count below would
    // then show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.load(), 0) << "every handshake waits for the refresh in progress; workers " << workers;

    open.set_value();
    for (auto until = Clock::now() + 10s; done.load() < kHandshakes && Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(done.load(), kHandshakes) << workers;
    // The handshakes that waited must look at the refresh time again once they go on; otherwise
    // each would start a read of its own.
    EXPECT_EQ(fakes.store_calls.load(), 1) << workers;
    EXPECT_EQ(served, std::vector<std::string>(kHandshakes, "renewed.example")) << workers;
    EXPECT_EQ(r->last_refresh(), fakes.at(60'001)) << workers;
    {
      std::lock_guard lock(fakes.mutex);
      fakes.gate = {};
    }
  }
}

TEST_F(Resolver, AContextHandedOutStaysUsableAfterItIsReplaced) {
  auto r = make("tlsPoll: 60000\n");
  // Resolved at time 0, before a refresh is due, so this is the start context.
  std::optional<web::TlsContext> old = resolve(*r);
  ASSERT_TRUE(old && *old);
  fakes.clock_ms = 60'001;
  fakes.set_answer(certs_of(renewed));
  EXPECT_EQ(resolve_cn(*r), "renewed.example");
  r.reset();  // the resolver and every reference but ours are gone

  // Creating a new connection from the old context needs its SSL_CTX alive, so the copy held here
  // must own a reference of its own.
  SSL* ssl = SSL_new(old->native());
  ASSERT_TRUE(ssl);
  X509* cert = SSL_get_certificate(ssl);
  ASSERT_TRUE(cert);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "start.example");
  // Comes after the name is copied out, as the certificate pointer is borrowed from the
  // connection.
  SSL_free(ssl);
}

// The hook does its work while the application is being prepared, so a TLS error surfaces as a
// failed prepare() and not at the first handshake.
TEST_F(Resolver, TheHookPlacesTheResolverAndAFailedInitStopsTheStart) {
  auto store = config::load_config("tlsPoll: 60000\n", "/nonexistent/tovek-files");
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::string chain;
    std::string error_part;  // empty: the start succeeds
  } cases[] = {
      {"listener material", start.cert_chain, ""},
      {"material that makes no context", "junk", "no certificate in the PEM chain"},
  };
  for (const auto& c : cases) {
    web::Settings settings;
    settings.tls = web::TlsSettings{c.chain, start.private_key, {}, true};
    web::App app(settings);
    app.attach(std::make_shared<TlsResolverHook>(*store, fakes.sources(runtime->blocking())));
    // Answers the host of the resolver in shared state.
    app.mount("/", {{.name = "host", .uri = "/", .handler = [](web::Request& req) -> web::Task<web::Outcome<web::Response>> {
                       // Without a resolver in shared state the answer is "none", so getting the
                       // host back proves that the hook put it there.
                       auto resolver = req.state<TlsResolver>();
                       co_return web::Response::text(resolver && resolver->web_host() ? *resolver->web_host() : "none");
                     }}});
    auto prepared = rt::block_on(*runtime, std::move(app).prepare());
    if (c.error_part.empty()) {
      ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().report();
      auto answer = [](web::Server& server) -> web::Task<std::string> {
        web::Request req = web::Request::make(web::Method::Get, "/", {});
        web::Response res = co_await server.respond(req);
        // get_if gives null when the body is of another kind; the answer is then empty and the
        // comparison with the host fails.
        auto* body = std::get_if<web::BytesBody>(&res.body());
        co_return body ? body->data : "";
      };
      EXPECT_EQ(rt::block_on(*runtime, answer(*prepared)), kHost) << c.name;
    } else {
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_NE(prepared.error().report().find(c.error_part), std::string::npos) << prepared.error().report();
    }
  }
}

}  // namespace
}  // namespace tovek::http

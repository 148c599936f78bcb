#!/usr/bin/env bash
# Builds the ThreadSanitizer tree (build-tsan/) and runs the tests that exercise threads: the
# runtime and its locks, the caches and their console commands, the console, the listeners and the
# web server, the TLS certificate resolver, concurrent configuration readers, the session store,
# the OpenID Connect client and token renewal, and the relay.
#   scripts/tsan.sh [ctest arguments...]
# Every report, of a test or of a process that a test started (they inherit TSAN_OPTIONS), lands
# in build-tsan/tsan-reports/; the script fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh tsan
reports=$PWD/build-tsan/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:halt_on_error=0:log_path=$reports/report:suppressions=$PWD/scripts/tsan.supp}
# The unit tests of the tree (it builds only those that run threads) and the end-to-end tests of the
# listeners, the certificate renewal, the relay and the concurrent OIDC token renewal.
unit='AsyncRwLock|Runtime|RuntimeEntries|Loader|SizeCache|SizeTimedCache|ConsoleCaches|CacheCommands|OidcCache'
unit+='|ConsoleMessages|ConcurrentReaders|ProcessConfig|DailyFileWriter|AccessLog|DeployLock|Resolver'
unit+='|TlsHandshake|TlsResumption|WebServer|WebSocket|WebTls|SessionStore|HttpClient|OidcClient'
unit+='|OidcClientOnRuntime|LookupServerTest|PersonLookupTest|FrameDecoder|FramedReader|TlsRuns|RelayFirstMessage|ListenerLaunch'
e2e='Listeners\.|TlsRenewal\.|Relay\.|Oidc\.AccessTokenIsHandedOutOnceThenRenewedOnceForConcurrentRequests'
status=0
ctest --test-dir build-tsan -R "^(($unit)\.|$e2e)" --output-on-failure -j "${TOVEK_TEST_JOBS:-3}" "$@" || status=1
if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports ($(ls "$reports" | wc -l) files in $reports):" >&2
  grep -h -A12 '^WARNING: ThreadSanitizer' "$reports"/report* | head -n 80 >&2
  status=1
fi
exit $status

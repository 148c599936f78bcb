// A person at the browser, with the task's login going through an OpenID provider: opens the sample
// web client, is sent to the provider's sign-in page, signs in there as a subject and consents,
// lands back in the client that names the user, and logs out through the provider.
//   node oidc_login.mjs CHROMIUM BASE_URL ISSUER SUBJECT EXPECTED_USER
// Prints one line per step; exits 1 with the reason when a step does not happen.
import { chromium } from "playwright-core";

const [executablePath, base, issuer, subject, expectedUser] = process.argv.slice(2);
const step = (text) => console.log("step: " + text);
const atProvider = (url) => url.origin === issuer;

const network = [];
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking"],
});
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  // What went wrong on the network, printed when a step fails: a request that failed (with the
  // browser's reason) or was answered with an error status.
  page.on("requestfailed", (request) =>
    network.push(`${request.method()} ${request.url()} failed: ${request.failure()?.errorText}`));
  page.on("response", (response) => {
    if (response.status() >= 400) network.push(`${response.request().method()} ${response.url()}: ${response.status()}`);
  });

  await page.goto(base + "/tovek/");
  await page.waitForURL((url) => atProvider(url) && url.pathname.startsWith("/interaction/"));
  await page.locator("input[name=login]").fill(subject);
  await page.locator("input[name=password]").fill("any");
  await page.locator("button[type=submit]").click();
  step("signed in at the provider");

  // The provider asks once for consent to the client's scopes.
  await page.locator("button[type=submit]:has-text('Continue')").click();
  await page.waitForURL((url) => url.origin === base && url.pathname === "/tovek/");
  await page.locator("#user:not([hidden])").waitFor();
  const user = await page.locator("#user").textContent();
  if (user !== "Logged in as " + expectedUser) throw new Error("client shows: " + user);
  step("back in the client as " + expectedUser);

  await page.locator("#logout").click();
  await page.waitForURL((url) => atProvider(url) && url.pathname.startsWith("/session/end"));
  await page.locator("button[name=logout]").click();
  // Back at the task, which has no session any more: the client sends the browser to sign in again.
  await page.waitForURL((url) => atProvider(url) && url.pathname.startsWith("/interaction/"));
  await page.locator("input[name=login]").waitFor();
  if ((await context.cookies(base)).some((c) => c.name === "session")) throw new Error("session cookie kept after logout");
  step("logged out at the provider and asked to sign in again");
} catch (error) {
  console.log("failed: " + error.message);
  for (const line of network) console.log("network: " + line);
  process.exitCode = 1;
} finally {
  await browser.close();
}

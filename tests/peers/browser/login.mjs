// A person at the browser: opens the sample web client, is sent to the login page and sees its
// images (the nav bar's logos drawn inside their boxes), types a user name, lands back in the
// client that names the user and shows its round trip through the RPC relay, and logs out.
//   node login.mjs CHROMIUM BASE_URL USER_NAME EXPECTED_USER EXPECTED_VERSION
// Prints one line per step; exits 1 with the reason when a step does not happen.
import { chromium } from "playwright-core";

const [executablePath, base, userName, expectedUser, expectedVersion] = process.argv.slice(2);
const step = (text) => console.log("step: " + text);

const network = [];
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking"],
});
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: "de-DE" });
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
  await page.waitForURL((url) => url.pathname === "/login");
  await page.locator("#user-id").waitFor();
  const title = await page.title();
  if (title !== "Zorvik Tovek-Anmeldung") throw new Error("login page title: " + title);
  step("sent to the login page in German");

  // The page's images are the client's icons; one that fails to load has no natural width.
  await page.waitForLoadState("load");
  const broken = await page.evaluate(() =>
    Array.from(document.images).filter((img) => img.naturalWidth === 0).map((img) => img.getAttribute("src")));
  const images = await page.evaluate(() => document.images.length);
  if (images !== 3 || broken.length > 0) throw new Error(`login page images: ${images}, broken: ${broken.join(", ")}`);
  step("the login page shows its three images");

  // Each nav-bar logo draws inside its own box in this browser's fonts: its drawing, put in the
  // page as it is, has a bounding box within its viewBox.
  const spilled = await page.evaluate(async () => {
    const out = [];
    for (const img of document.querySelectorAll(".nav-bar img")) {
      const text = await (await fetch(img.src)).text();
      const svg = document.importNode(new DOMParser().parseFromString(text, "image/svg+xml").documentElement, true);
      document.body.appendChild(svg);
      const box = svg.viewBox.baseVal, drawn = svg.getBBox();
      if (drawn.x < box.x || drawn.y < box.y || drawn.x + drawn.width > box.x + box.width ||
          drawn.y + drawn.height > box.y + box.height)
        out.push(`${img.getAttribute("src")}: ${drawn.x},${drawn.y} ${drawn.width}x${drawn.height} in ${box.width}x${box.height}`);
      svg.remove();
    }
    return out;
  });
  if (spilled.length > 0) throw new Error("nav-bar logos drawn outside their boxes: " + spilled.join("; "));
  step("the nav-bar logos fit their boxes");

  // An empty name is refused by the page's script, and the form is not sent.
  await page.locator("input[type=submit]").click();
  if (!(await page.locator("#error-message").isVisible())) throw new Error("no message for an empty name");
  step("an empty name is refused");

  await page.locator("#user-id").fill(userName);
  await page.locator("input[type=submit]").click();
  await page.waitForURL((url) => url.pathname === "/tovek/");
  await page.locator("#user:not([hidden])").waitFor();
  const user = await page.locator("#user").textContent();
  if (user !== "Logged in as " + expectedUser) throw new Error("client shows: " + user);
  const status = await page.locator("#status").textContent();
  if (status !== "Tovek web client " + expectedVersion + " ready") throw new Error("client status: " + status);
  const isolation = await page.locator("#isolation").textContent();
  if (isolation !== "crossOriginIsolated: true") throw new Error("client isolation: " + isolation);
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === "session");
  if (!session || !session.httpOnly || !session.secure) throw new Error("session cookie: " + JSON.stringify(session));
  step("back in the client as " + expectedUser);

  // The client's relay line ends in "ok" or "error" once its echo server answered or did not.
  await page.locator('#relay[data-state="ok"], #relay[data-state="error"]').waitFor();
  const relay = await page.locator("#relay").textContent();
  if (!/^relay: 3 frames echoed in [0-9.]+ ms$/.test(relay)) throw new Error("client relay line: " + relay);
  step("one round trip through the relay");

  await page.locator("#logout").click();
  await page.waitForURL((url) => url.pathname === "/login");
  await page.locator("#user-id").waitFor();
  if ((await context.cookies()).some((c) => c.name === "session")) throw new Error("session cookie kept after logout");
  step("logged out and sent to the login page again");
} catch (error) {
  console.log("failed: " + error.message);
  for (const line of network) console.log("network: " + line);
  process.exitCode = 1;
} finally {
  await browser.close();
}

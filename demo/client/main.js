// A sample web client: shows its version and whether the page is cross-origin isolated, then asks
// the server who is logged in. Without a session the server answers 401, and the client goes to
// the login page, which sends the browser back here once a session exists. The page is served
// with the isolation headers, so it may load nothing from other origins and run no inline code.
"use strict";

function show(id, text, state) {
  const element = document.getElementById(id);
  element.textContent = text;
  element.hidden = false;
  if (state) element.dataset.state = state;
}

async function readJson(name) {
  // no-cache: neither file is content-hashed, so ask the server each time.
  const response = await fetch(name, { cache: "no-cache", credentials: "same-origin" });
  return { response, body: response.ok ? await response.json() : null };
}

async function start() {
  const isolated = self.crossOriginIsolated === true;
  show("isolation", "crossOriginIsolated: " + isolated, isolated ? "ok" : "warn");
  let version;
  try {
    const { response, body } = await readJson("version.json");
    if (!response.ok) throw new Error("HTTP " + response.status);
    version = body.version;
    show("status", "Tovek web client " + version + " ready", "ok");
  } catch (error) {
    show("status", "Tovek web client failed to read version.json: " + error.message, "error");
    return;
  }
  try {
    const { response, body } = await readJson("userConfig.json");
    if (response.status === 401) {
      const back = location.pathname + location.search + location.hash;
      location.assign("/login?return_url=" + encodeURIComponent(back));
      return;
    }
    if (!response.ok) throw new Error("HTTP " + response.status);
    show("user", "Logged in as " + body.userCN, "ok");
    show("home-server", "Home server: " + body.homeServerCN);
    document.getElementById("logout").hidden = false;
  } catch (error) {
    show("user", "Tovek web client failed to read userConfig.json: " + error.message, "error");
  }
}

start();

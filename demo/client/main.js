// Shows the client's version and whether the page is cross-origin isolated. The page is served
// with the isolation headers, so it may load nothing from other origins and run no inline code.
"use strict";

function show(id, text, state) {
  const element = document.getElementById(id);
  element.textContent = text;
  if (state) element.dataset.state = state;
}

async function start() {
  const isolated = self.crossOriginIsolated === true;
  show("isolation", "crossOriginIsolated: " + isolated, isolated ? "ok" : "warn");
  try {
    // no-cache: the version file is not content-hashed, so ask the server each time.
    const response = await fetch("version.json", { cache: "no-cache" });
    if (!response.ok) throw new Error("HTTP " + response.status);
    const { version } = await response.json();
    show("status", "Tovek web client " + version + " ready", "ok");
  } catch (error) {
    show("status", "Tovek web client failed to read version.json: " + error.message, "error");
  }
}

start();

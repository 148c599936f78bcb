// One round trip through the RPC relay: a WebSocket to "/jrpc-wss", a first packet that names the
// demo's echo server, three frames out and the same three back. The line it shows tells whether
// the relay, the directory and the server are all there.
"use strict";

(() => {
  const line = document.getElementById("relay");
  if (!line) return;
  const server = line.dataset.server || "Echo/Demo";
  const show = (text, state) => {
    line.textContent = "relay: " + text;
    line.dataset.state = state;
  };

  // 59 bytes with N = 0 at offset 33, then the server name as item 19. The stand-in server reads
  // the packet's own length from its first two bytes.
  function firstPacket(name) {
    const text = new TextEncoder().encode(name);
    const packet = new Uint8Array(59 + 4 + text.length);
    const view = new DataView(packet.buffer);
    view.setUint16(0, packet.length, true);
    view.setUint16(59, 19, true);
    view.setUint16(61, text.length, true);
    packet.set(text, 63);
    return packet;
  }
  // A frame: the body's length (uint16 little-endian) and the body.
  function frame(body) {
    const f = new Uint8Array(2 + body.length);
    new DataView(f.buffer).setUint16(0, body.length, true);
    f.set(body, 2);
    return f;
  }

  const sent = [1, 2, 3].map((n) => frame(new TextEncoder().encode("frame " + n)));
  const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/jrpc-wss");
  socket.binaryType = "arraybuffer";
  let echoed = 0;
  let began = 0;
  show("connecting\u2026", "warn");
  socket.onopen = () => {
    socket.send(firstPacket(server));
    began = performance.now();
    for (const f of sent) socket.send(f);
  };
  socket.onmessage = (event) => {
    const got = new Uint8Array(event.data);
    const want = sent[echoed];
    if (!want || got.length !== want.length || got.some((b, i) => b !== want[i])) {
      show("frame " + (echoed + 1) + " came back changed", "error");
      socket.close();
      return;
    }
    if (++echoed === sent.length) {
      show(sent.length + " frames echoed in " + (performance.now() - began).toFixed(1) + " ms", "ok");
      socket.close();
    }
  };
  socket.onclose = () => {
    if (echoed < sent.length && line.dataset.state !== "error")
      show("no echo from " + server + " (is its server running and in the directory?)", "error");
  };
})();

// Counting proxy: forwards TCP connections from a free loopback port to the
// emulator and counts the HTTP requests the clients send (request lines at
// the start of each request on each connection). Used for the listing case,
// whose requests carry no body.
//
//   node count_proxy.js UPSTREAM_PORT STATE_DIR
//
// Writes STATE_DIR/port once listening; on SIGTERM or SIGINT writes the
// request count and the request lines to STATE_DIR/requests.json and exits.
"use strict";
const net = require("net");
const fs = require("fs");
const path = require("path");

const [upstreamPort, dir] = process.argv.slice(2);
const requests = [];
const REQUEST_LINE = /^(GET|PUT|HEAD|DELETE|POST|OPTIONS|PATCH) (\S+) HTTP\/1\.[01]\r\n/;

const server = net.createServer((client) => {
  const upstream = net.connect(Number(upstreamPort), "127.0.0.1");
  let pending = "";
  let bodyLeft = 0;
  client.on("data", (chunk) => {
    // Tracks request boundaries: headers up to the blank line, then a body
    // of Content-Length bytes (chunked bodies are not used by the clients
    // measured here).
    pending += chunk.toString("latin1");
    for (;;) {
      if (bodyLeft > 0) {
        const n = Math.min(bodyLeft, pending.length);
        bodyLeft -= n;
        pending = pending.slice(n);
        if (bodyLeft > 0) break;
      }
      const end = pending.indexOf("\r\n\r\n");
      if (end < 0) break;
      const head = pending.slice(0, end + 2);
      const m = REQUEST_LINE.exec(head);
      if (m) requests.push(`${m[1]} ${m[2]}`);
      const len = /\r\ncontent-length:\s*(\d+)/i.exec(head);
      bodyLeft = len ? Number(len[1]) : 0;
      pending = pending.slice(end + 4);
    }
    upstream.write(chunk);
  });
  client.on("end", () => upstream.end());
  upstream.on("data", (chunk) => client.write(chunk));
  upstream.on("end", () => client.end());
  client.on("error", () => upstream.destroy());
  upstream.on("error", () => client.destroy());
});

// The reader waits for a file to appear: each is written aside and renamed
// into place, so it never sees one half written.
function publish(name, text) {
  fs.writeFileSync(path.join(dir, `${name}.tmp`), text);
  fs.renameSync(path.join(dir, `${name}.tmp`), path.join(dir, name));
}

function finish() {
  publish("requests.json", JSON.stringify({ count: requests.length, requests }));
  process.exit(0);
}
process.on("SIGTERM", finish);
process.on("SIGINT", finish);

server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(path.join(dir, "port.tmp"), String(server.address().port));
  fs.renameSync(path.join(dir, "port.tmp"), path.join(dir, "port"));
});

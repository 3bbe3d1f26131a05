// The official JavaScript SDK as a peer, on the same emulator. Prints one JSON
// line with the time of the measured part, its CPU time and the peak RSS.
//
//   node sdk.js PORT up CONTAINER BLOB LOCAL     uploadStream, 4 MiB blocks, concurrency 8
//   node sdk.js PORT down CONTAINER BLOB         downloadToBuffer, 4 MiB blocks, concurrency 8
//   node sdk.js PORT list CONTAINER PREFIX       listBlobsFlat to the end
//   node sdk.js PORT populate CONTAINER PREFIX N   N empty blobs PREFIXf0.., 32 at once
//   node sdk.js PORT mkcontainer CONTAINER       create when missing
//   node sdk.js PORT rmcontainer CONTAINER       delete when present
//   node sdk.js PORT sas                         prints an account SAS URL (for rclone,
//                                                whose endpoint setting cannot name a port)
//
// The SDK is the one pinned in tools/interop (package-lock.json).
"use strict";
const path = require("path");
const fs = require("fs");
const {
  BlobServiceClient, StorageSharedKeyCredential, AccountSASPermissions,
} = require(
  path.join(__dirname, "..", "tools", "interop", "node_modules", "@azure", "storage-blob"));

const ACCOUNT = "devstoreaccount1";
const KEY =
  "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
const MiB = 1024 * 1024;

async function main() {
  const [port, mode, container, name, local] = process.argv.slice(2);
  const credential = new StorageSharedKeyCredential(ACCOUNT, KEY);
  const url = `http://127.0.0.1:${port}/${ACCOUNT}`;
  const service = new BlobServiceClient(url, credential);
  if (mode === "sas") {
    return void console.log(service.generateAccountSasUrl(
      new Date(Date.now() + 7 * 24 * 3600 * 1000), AccountSASPermissions.parse("rwdlacup"), "sco"));
  }
  const c = service.getContainerClient(container);
  if (mode === "mkcontainer") return void (await c.createIfNotExists());
  if (mode === "rmcontainer") return void (await c.deleteIfExists());
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  let bytes = 0, ops = 0;
  if (mode === "up") {
    const stream = fs.createReadStream(local, { highWaterMark: 4 * MiB });
    await c.getBlockBlobClient(name).uploadStream(stream, 4 * MiB, 8);
    bytes = fs.statSync(local).size;
    ops = 1;
  } else if (mode === "down") {
    const buffer = await c.getBlockBlobClient(name).downloadToBuffer(0, undefined,
      { blockSize: 4 * MiB, concurrency: 8 });
    bytes = buffer.length;
    ops = 1;
  } else if (mode === "populate") {
    await c.createIfNotExists();
    const n = Number(local);
    let next = 0;
    const worker = async () => {
      for (let i; (i = next++) < n;) await c.getBlockBlobClient(`${name}f${i}`).upload("", 0);
    };
    await Promise.all(Array.from({ length: 32 }, worker));
    ops = n;
  } else if (mode === "list") {
    for await (const blob of c.listBlobsFlat({ prefix: name })) {
      if (blob.name) ops++;
    }
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  console.log(JSON.stringify({
    seconds, bytes, ops, user: cpu.user / 1e6, sys: cpu.system / 1e6,
    maxrss_kib: process.resourceUsage().maxRSS,
  }));
}

main().catch((e) => {
  console.error(`sdk.js: ${e.message}`);
  process.exit(1);
});

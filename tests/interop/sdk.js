// The independent client of the interop tests: the official Blob service SDK
// for JavaScript, driven by the C++ tests.
//
//   node sdk.js PORT REQUEST.json
//
// REQUEST.json holds {"steps": [...]} run in order against the emulator's
// development account at 127.0.0.1:PORT. The answer is plain text on
// standard output, a few lines per step as listed below, in which a name is
// a JSON string and metadata is a JSON object with its keys sorted, so the
// C++ side compares whole lines. Any failure prints the error on standard
// error and exits with status 1.
//
// Steps (blob contents travel through files so that binary data and large
// blobs stay out of JSON):
//   {"op": "createContainer", "container", "metadata"?}
//   {"op": "upload", "container", "blob", "file", "metadata"?}
//       whole-blob upload of the file's bytes (an empty file: a 0-byte blob)
//   {"op": "download", "container", "blob", "file"}   -> "downloaded LENGTH"
//   {"op": "describe", "container"}
//       -> "container NAME missing", or "container NAME METADATA" followed
//          by "blob NAME LENGTH METADATA" for each blob in name order
//   {"op": "containers", "prefix"} -> "container NAME METADATA" for each
//   {"op": "deleteContainer", "container"}  (a missing one is no error)
"use strict";

const fs = require("fs");
const path = require("path");

// The SDK is installed, pinned, under tools/interop of the source tree.
const sdkPath = path.join(__dirname, "..", "..", "tools", "interop", "node_modules",
  "@azure", "storage-blob");
const { BlobServiceClient, StorageSharedKeyCredential, StorageRetryPolicyType } =
  require(sdkPath);

const ACCOUNT = "devstoreaccount1";
const KEY =
  "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

async function main() {
  const [port, requestFile] = process.argv.slice(2);
  if (!port || !requestFile) throw new Error("usage: node sdk.js PORT REQUEST.json");
  const request = JSON.parse(fs.readFileSync(requestFile, "utf8"));
  const service = new BlobServiceClient(
    `http://127.0.0.1:${port}/${ACCOUNT}`,
    new StorageSharedKeyCredential(ACCOUNT, KEY),
    { retryOptions: { retryPolicyType: StorageRetryPolicyType.FIXED, maxTries: 3 } });
  const lines = [];
  for (const step of request.steps) lines.push(...await run(service, step));
  process.stdout.write(lines.map((line) => `${line}\n`).join(""));
}

function sorted(metadata) {
  const out = {};
  for (const key of Object.keys(metadata || {}).sort()) out[key] = metadata[key];
  return JSON.stringify(out);
}

async function run(service, step) {
  switch (step.op) {
    case "createContainer": {
      const container = service.getContainerClient(step.container);
      await container.create({ metadata: step.metadata || {} });
      return [];
    }
    case "upload": {
      const blob = service.getContainerClient(step.container).getBlockBlobClient(step.blob);
      const data = fs.readFileSync(step.file);
      await blob.upload(data, data.length, { metadata: step.metadata || {} });
      return [];
    }
    case "download": {
      const blob = service.getContainerClient(step.container).getBlobClient(step.blob);
      const data = await blob.downloadToBuffer();
      fs.writeFileSync(step.file, data);
      return [`downloaded ${data.length}`];
    }
    case "describe": {
      const container = service.getContainerClient(step.container);
      const name = JSON.stringify(step.container);
      if (!(await container.exists())) return [`container ${name} missing`];
      const properties = await container.getProperties();
      const lines = [`container ${name} ${sorted(properties.metadata)}`];
      for await (const item of container.listBlobsFlat({ includeMetadata: true })) {
        lines.push(`blob ${JSON.stringify(item.name)} ${item.properties.contentLength} ` +
          sorted(item.metadata));
      }
      return lines;
    }
    case "containers": {
      const lines = [];
      for await (const item of service.listContainers({ prefix: step.prefix,
        includeMetadata: true })) {
        lines.push(`container ${JSON.stringify(item.name)} ${sorted(item.metadata)}`);
      }
      return lines;
    }
    case "deleteContainer": {
      await service.getContainerClient(step.container).deleteIfExists();
      return [];
    }
    default:
      throw new Error(`unknown step ${step.op}`);
  }
}

main().catch((error) => {
  process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});

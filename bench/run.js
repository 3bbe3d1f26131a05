// Runs the benchmark cases against one emulator, alternating this library's
// runs with the peers' (rclone, the JavaScript SDK) and the raw limit loop,
// and writes the table, the JSON results and the chart. Started by
// scripts/bench, which installs the tools, starts the emulator and cleans up.
//
// Environment: LYT_BENCH_ROOT (source tree), LYT_BENCH_BUILD (build tree),
// LYT_BENCH_WORK (scratch folder, removed by the caller), LYT_BENCH_PORT (the
// emulator's port). Arguments: [--quick] [--out DIR] [--cases a,b,...] [--reps N].
// `node bench/run.js --chart bench/results/full.json` redraws a chart alone.
"use strict";
const fs = require("fs");
const path = require("path");
const os = require("os");
const { spawnSync, spawn } = require("child_process");

const ROOT = process.env.LYT_BENCH_ROOT || path.join(__dirname, "..");
const BUILD = process.env.LYT_BENCH_BUILD || path.join(__dirname, "..", "build-bench");
const WORK = process.env.LYT_BENCH_WORK || os.tmpdir();
const PORT = process.env.LYT_BENCH_PORT;
const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

const args = process.argv.slice(2);
const quick = args.includes("--quick");
const argValue = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const OPT = {
  quick,
  fileMiB: quick ? 64 : 256,
  reps: Number(argValue("--reps", 3)),
  listFiles: quick ? 1000 : 5000,
  smallFiles: quick ? 200 : 1000,
  threads: 8,
  cases: argValue("--cases", "append,read,list,small,mount").split(","),
};
const OUT = argValue("--out", path.join(ROOT, "bench", "results"));

const LIB = path.join(BUILD, "lib", "liblyt_backend_azure.so");
const HOST = path.join(BUILD, "bench", "lyt_bench_host");
const RAW = path.join(BUILD, "bench", "lyt_bench_raw");
const FUSE = path.join(BUILD, "tools", "lytfs-fuse");
const SDK = path.join(ROOT, "bench", "sdk.js");
const PROXY = path.join(ROOT, "bench", "count_proxy.js");
const SRC = path.join(WORK, "source.bin");
const PIDS = path.join(WORK, "pids");
if (process.env.LYT_BENCH_WORK) fs.mkdirSync(PIDS, { recursive: true });

const log = (...a) => console.error(...a);
const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// ---- running things --------------------------------------------------------

function run(cmd, argv, env) {
  const r = spawnSync(cmd, argv, {
    env: { ...process.env, ...env }, encoding: "utf8", maxBuffer: 64 * MiB,
  });
  if (r.status !== 0) {
    throw new Error(`${cmd} ${argv.join(" ")} failed (${r.status ?? r.signal}): ${r.stderr.slice(-2000)}`);
  }
  return r.stdout;
}
function lastJson(text) {
  const lines = text.trim().split("\n").filter((l) => l.startsWith("{"));
  return JSON.parse(lines[lines.length - 1]);
}

function config(name, mpw, mpr, keep = 0) {
  const file = path.join(WORK, `${name}.xml`);
  fs.writeFileSync(file, `<?xml version="1.0" encoding="utf-8"?>
<AzureSettings>
  <UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>
  <Endpoint><Port>${PORT}</Port></Endpoint>
  <ClientSettings>
    <FileChunkSize>0x400000</FileChunkSize>
    <MaxParallelReads>${mpr}</MaxParallelReads>
    <MaxParallelWrites>${mpw}</MaxParallelWrites>
    <KeepConnections>${keep}</KeepConnections>
  </ClientSettings>
</AzureSettings>
`);
  return file;
}

// The library's own diagnostics (one line per chunk write) go to stderr and
// are not part of the measurement; stderr is captured and dropped.
const ours = (cfg, ...argv) => lastJson(run(HOST, [LIB, cfg, ...argv]));
const timed = (cmd, ...argv) => lastJson(run(HOST, ["exec", cmd, ...argv], rcloneEnv()));
const sdk = (...argv) => lastJson(run("node", [SDK, PORT, ...argv]));
const sdkDo = (...argv) => run("node", [SDK, PORT, ...argv]);

let sasUrl = null;
function rcloneEnv(port = PORT) {
  if (!sasUrl || sasUrl.port !== port) {
    sasUrl = { port, url: run("node", [SDK, port, "sas"]).trim() };
  }
  return {
    RCLONE_CONFIG: "/dev/null",
    RCLONE_CONFIG_EMU_TYPE: "azureblob",
    RCLONE_CONFIG_EMU_SAS_URL: sasUrl.url,
  };
}

// A background process whose id is recorded for the caller's cleanup. Its
// standard error goes to a file: this script blocks in synchronous calls, so
// nothing would drain a pipe.
function background(cmd, argv, env) {
  const errFile = path.join(WORK, `stderr-${Date.now()}-${Math.random().toString(36).slice(2)}`);
  const fd = fs.openSync(errFile, "w");
  const child = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", fd] });
  fs.closeSync(fd);
  fs.writeFileSync(path.join(PIDS, String(child.pid)), cmd);
  return {
    child, pid: child.pid,
    stderr: () => { try { return fs.readFileSync(errFile, "utf8").slice(-4000); } catch { return ""; } },
    // Running (not ended, not a zombie waiting to be reaped).
    alive() {
      try {
        const st = fs.readFileSync(`/proc/${child.pid}/stat`, "utf8");
        return !/^[ZX]/.test(st.slice(st.lastIndexOf(")") + 2));
      } catch { return false; }
    },
    stop(signal = "SIGTERM") {
      try { process.kill(child.pid, signal); } catch { /* gone already */ }
      fs.rmSync(path.join(PIDS, String(child.pid)), { force: true });
    },
  };
}
function cpuOf(pid) {
  // utime + stime in clock ticks (fields 14 and 15 of /proc/PID/stat).
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch { return NaN; }
}
function rssPeakOf(pid) {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : NaN;
  } catch { return NaN; }
}
function isMounted(dir) {
  return fs.readFileSync("/proc/mounts", "utf8").split("\n").some((l) => l.split(" ")[1] === dir);
}
function waitFor(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    sleep(50);
  }
}

// ---- results ---------------------------------------------------------------

const results = [];
function record(c, variant, tool, rep, m) {
  const row = { case: c, variant, tool, rep, ...m };
  row.cpu = (m.user ?? 0) + (m.sys ?? 0);
  if (m.cpu !== undefined) row.cpu = m.cpu;
  results.push(row);
  const rate = row.bytes ? `${(row.bytes / MiB / row.seconds).toFixed(1)} MiB/s`
    : `${(row.ops / row.seconds).toFixed(1)} ops/s`;
  log(`  ${c} ${variant} ${tool} #${rep}: ${row.seconds.toFixed(2)} s, ${rate}`);
}

// ---- the cases -------------------------------------------------------------

const cfgs = {};
for (const n of [0, 1, 4, 8]) {
  cfgs[`w${n}`] = config(`w${n}`, n, 8);
  cfgs[`r${n}`] = config(`r${n}`, 8, n);
}
// The opt-in setting that keeps connections open (the default opens one per
// request), for the request-bound small-file case.
cfgs.k1 = config("k1", 1, 8, 1);

function appendCase(rep, container) {
  for (const [tool, variant, fn] of [
    ["ours", "MaxParallelWrites=1", () => ours(cfgs.w1, "append", SRC, `/${container}/ours1`)],
    ["rclone", "copyto", () => timed("rclone", "copyto", SRC, `emu:${container}/rclone`)],
    ["ours", "MaxParallelWrites=4", () => ours(cfgs.w4, "append", SRC, `/${container}/ours4`)],
    ["sdk", "uploadStream", () => sdk("up", container, "sdk", SRC)],
    ["ours", "MaxParallelWrites=8", () => ours(cfgs.w8, "append", SRC, `/${container}/ours8`)],
  ]) {
    const m = fn();
    m.bytes = OPT.fileMiB * MiB;
    record("append", variant, tool, rep, m);
  }
  const raw = run(RAW, [PORT, `raw${rep}`, String(OPT.fileMiB / 4), String(4 * MiB), "8"])
    .trim().split("\n").map((l) => JSON.parse(l));
  record("append", "4 MiB PUTs x8", "raw", rep, raw.find((r) => r.phase === "put"));
  return raw.find((r) => r.phase === "get");
}

function readCase(rep, container, rawGet) {
  for (const [tool, variant, fn] of [
    ["ours", "MaxParallelReads=0", () => ours(cfgs.r0, "read", `/${container}/ours8`)],
    ["rclone", "cat", () => timed("rclone", "cat", "--discard", `emu:${container}/rclone`)],
    ["ours", "MaxParallelReads=4", () => ours(cfgs.r4, "read", `/${container}/ours8`)],
    ["sdk", "downloadToBuffer", () => sdk("down", container, "sdk")],
    ["ours", "MaxParallelReads=8", () => ours(cfgs.r8, "read", `/${container}/ours8`)],
  ]) {
    const m = fn();
    if (m.bytes !== undefined && m.bytes !== OPT.fileMiB * MiB) {
      throw new Error(`${tool} read ${m.bytes} bytes, expected ${OPT.fileMiB * MiB}`);
    }
    m.bytes = OPT.fileMiB * MiB;
    record("read", variant, tool, rep, m);
  }
  if (rawGet) record("read", "4 MiB GETs x8", "raw", rep, rawGet);
}

// Runs fn with a counting proxy in front of the emulator; returns its
// measurement with the request count added.
function throughProxy(fn) {
  const dir = fs.mkdtempSync(path.join(WORK, "proxy"));
  const proxy = background("node", [PROXY, PORT, dir]);
  try {
    waitFor("the counting proxy", () => fs.existsSync(path.join(dir, "port")));
    const port = fs.readFileSync(path.join(dir, "port"), "utf8");
    const m = fn(port);
    proxy.stop();
    waitFor("the proxy's count", () => fs.existsSync(path.join(dir, "requests.json")));
    const counted = JSON.parse(fs.readFileSync(path.join(dir, "requests.json"), "utf8"));
    m.requests = counted.count;
    m.request_lines = counted.requests.slice(0, 20);
    return m;
  } finally {
    proxy.stop();
  }
}

// The listed directory is filled by the SDK (zero-length blobs, 32 at once):
// creating thousands of files through the library one by one would take
// most of the run (see the small-file case).
function listSetup() {
  log(`populating benchlist/d with ${OPT.listFiles} blobs`);
  const m = sdk("populate", "benchlist", "d/", String(OPT.listFiles));
  log(`  populated in ${m.seconds.toFixed(1)} s`);
}

function listCase(rep) {
  const proxied = (name) => config(`list_${name}`, 1, 4);
  for (const [tool, variant, fn] of [
    ["ours", "readdir", (port) => {
      const cfg = proxied(port);
      fs.writeFileSync(cfg, fs.readFileSync(cfg, "utf8").replace(`<Port>${PORT}<`, `<Port>${port}<`));
      return ours(cfg, "list", "/benchlist/d");
    }],
    ["rclone", "lsf", (port) => {
      sasUrl = null;
      const env = rcloneEnv(port);
      const m = lastJson(run(HOST, ["exec", "sh", "-c", "rclone lsf emu:benchlist/d | wc -l > \"$0\"",
        path.join(WORK, "lsf.count")], env));
      m.ops = Number(fs.readFileSync(path.join(WORK, "lsf.count"), "utf8"));
      sasUrl = null;
      return m;
    }],
    ["sdk", "listBlobsFlat", (port) => lastJson(run("node", [SDK, port, "list", "benchlist", "d/"]))],
  ]) {
    const m = throughProxy(fn);
    if (m.ops < OPT.listFiles) throw new Error(`${tool} listed ${m.ops} of ${OPT.listFiles} files`);
    record("list", variant, tool, rep, m);
  }
}

function smallCase(rep, container) {
  const n = OPT.smallFiles;
  const m = ours(cfgs.w1, "small", `/${container}/small`, String(n), String(OPT.threads));
  record("small", `${OPT.threads} threads`, "ours", rep, m);
  const k = ours(cfgs.k1, "small", `/${container}/smallk`, String(n), String(OPT.threads));
  record("small", `${OPT.threads} threads, KeepConnections`, "ours", rep, k);
  const local = path.join(WORK, "small");
  if (!fs.existsSync(local)) {
    fs.mkdirSync(local);
    const data = Buffer.alloc(4096, "x");
    for (let i = 0; i < n; i++) fs.writeFileSync(path.join(local, `f${i}`), data);
  }
  const remote = `emu:${container}/rsmall`;
  const t = String(OPT.threads);
  const c = timed("rclone", "copy", "--transfers", t, "--checkers", t, local, remote);
  const s = timed("sh", "-c", "rclone lsjson \"$0\" > /dev/null", remote);
  const d = timed("rclone", "delete", "--checkers", t, remote);
  record("small", `copy, lsjson, delete x${OPT.threads}`, "rclone", rep, {
    seconds: c.seconds + s.seconds + d.seconds, ops: 3 * n, bytes: 0,
    user: c.user + s.user + d.user, sys: c.sys + s.sys + d.sys,
    maxrss_kib: Math.max(c.maxrss_kib, s.maxrss_kib, d.maxrss_kib),
    create_seconds: c.seconds, stat_seconds: s.seconds, unlink_seconds: d.seconds,
  });
}

// A FUSE mount kept in the foreground as a child, so its CPU time and peak
// RSS can be read; stopped by unmounting.
function mountWith(kind, dir) {
  fs.mkdirSync(dir, { recursive: true });
  let p;
  if (kind === "ours") {
    p = background(FUSE, ["--config", cfgs.w8, dir, "-f"]);
  } else {
    const extra = kind === "rclone-writes"
      ? ["--vfs-cache-mode", "writes", "--vfs-write-back", "0s", "--cache-dir", path.join(WORK, "rcache")]
      : ["--vfs-cache-mode", "off"];
    p = background("rclone", ["mount", "emu:", dir, ...extra], rcloneEnv());
  }
  waitFor(`the ${kind} mount`, () => {
    if (!p.alive()) throw new Error(`${kind} mount ended: ${p.stderr()}`);
    return isMounted(dir);
  });
  return {
    ...p,
    unmount() {
      const r = spawnSync("fusermount3", ["-u", dir]);
      if (r.status !== 0) spawnSync("fusermount3", ["-u", "-z", dir]);
      try {
        waitFor(`the ${kind} mount to end`, () => !p.alive(), 120000);
      } catch (e) {
        log(e.message);
      }
      p.stop("SIGKILL");
    },
  };
}

function mountCase(rep, container) {
  const out = path.join(WORK, "out.bin");
  for (const kind of ["ours", "rclone-off", "rclone-writes"]) {
    const dir = path.join(WORK, `mnt-${kind}`);
    const target = path.join(dir, container, `fuse-${kind}`);
    // In: cp, then (rclone with a write cache uploads after close) wait
    // until the storage holds the whole file.
    let mnt = mountWith(kind, dir);
    let cpu0 = cpuOf(mnt.pid);
    const cin = timed("cp", SRC, target);
    if (kind === "rclone-writes") {
      const t0 = Date.now();
      waitFor("the upload", () => {
        const r = spawnSync("rclone", ["lsjson", `emu:${container}/fuse-${kind}`],
          { env: { ...process.env, ...rcloneEnv() }, encoding: "utf8" });
        return r.status === 0 && JSON.parse(r.stdout || "[]")[0]?.Size === OPT.fileMiB * MiB;
      }, 600000);
      cin.seconds += (Date.now() - t0) / 1000;
    }
    const cpuIn = cpuOf(mnt.pid) - cpu0;
    const rssIn = rssPeakOf(mnt.pid);
    mnt.unmount();
    record("mount", "cp in", kind, rep, {
      seconds: cin.seconds, bytes: OPT.fileMiB * MiB, cpu: cpuIn + cin.user + cin.sys,
      maxrss_kib: rssIn,
    });
    // Out: a fresh mount, so nothing comes from the kernel's page cache.
    mnt = mountWith(kind, dir);
    cpu0 = cpuOf(mnt.pid);
    const cout = timed("cp", target, out);
    const cpuOut = cpuOf(mnt.pid) - cpu0;
    const rssOut = rssPeakOf(mnt.pid);
    mnt.unmount();
    if (spawnSync("cmp", ["-s", SRC, out]).status !== 0) throw new Error(`${kind}: cp out differs`);
    fs.rmSync(out);
    record("mount", "cp out", kind, rep, {
      seconds: cout.seconds, bytes: OPT.fileMiB * MiB, cpu: cpuOut + cout.user + cout.sys,
      maxrss_kib: rssOut,
    });
  }
}

// ---- summary ---------------------------------------------------------------

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// The fastest row of a tool in a case (a peer's best variant).
const best = (rows, c, tool) => rows.filter((r) => r.case === c && r.tool === tool)
  .sort((a, b) => b.rate - a.rate)[0];

function summarize() {
  const groups = new Map();
  for (const r of results) {
    const key = `${r.case}\t${r.variant}\t${r.tool}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
  }
  const rows = [];
  for (const [key, rs] of groups) {
    const [c, variant, tool] = key.split("\t");
    const data = rs[0].bytes > 0 && c !== "small";
    const rate = median(rs.map((r) => (data ? r.bytes / MiB : r.ops) / r.seconds));
    const cpu = median(rs.map((r) => (data ? r.cpu / (r.bytes / GiB) : (1000 * r.cpu) / r.ops)));
    const row = {
      case: c, variant, tool, runs: rs.length, unit: data ? "MiB/s" : "ops/s", rate,
      cpu, cpu_unit: data ? "s/GiB" : "ms/op",
      peak_rss_mib: Math.max(...rs.map((r) => r.maxrss_kib ?? NaN)) / 1024,
      seconds_median: median(rs.map((r) => r.seconds)),
    };
    if (rs[0].requests !== undefined) row.requests = median(rs.map((r) => r.requests));
    rows.push(row);
  }
  for (const row of rows) {
    const c = row.case === "mount" ? row.variant : null;
    const ref = (tool) => (row.case === "mount"
      ? rows.find((r) => r.case === "mount" && r.variant === c && r.tool === tool)
      : best(rows, row.case, tool));
    row.vs = {};
    for (const tool of row.case === "mount" ? ["rclone-off", "rclone-writes"] : ["rclone", "sdk", "raw"]) {
      const r = ref(tool);
      if (r && r !== row) row.vs[tool] = row.rate / r.rate;
    }
  }
  return rows;
}

function targets(rows) {
  const get = (c, variant, tool) => rows.find((r) => r.case === c && r.variant === variant && r.tool === tool);
  const out = [];
  const check = (name, value, goal, ok) => out.push({ target: name, value, goal, met: ok });
  const a8 = get("append", "MaxParallelWrites=8", "ours");
  if (a8) {
    for (const t of ["rclone", "sdk"]) if (a8.vs[t] !== undefined) check(`append ≥ 3 × ${t}`, a8.vs[t], 3, a8.vs[t] >= 3);
    if (a8.vs.raw !== undefined) check("append ≥ 80 % of raw PUT", a8.vs.raw, 0.8, a8.vs.raw >= 0.8);
    const limit = 9 * 4 + 48;
    check("append peak RSS ≤ (8+1) × 4 MiB + 48 MiB", a8.peak_rss_mib, limit, a8.peak_rss_mib <= limit);
    const rc = best(rows, "append", "rclone");
    if (rc) check("append CPU s/GiB ≤ rclone", a8.cpu / rc.cpu, 1, a8.cpu <= rc.cpu);
  }
  const r8 = get("read", "MaxParallelReads=8", "ours");
  if (r8) {
    for (const t of ["rclone", "sdk"]) if (r8.vs[t] !== undefined) check(`read ≥ 1.0 × ${t}`, r8.vs[t], 1, r8.vs[t] >= 1);
    if (r8.vs.raw !== undefined) check("read ≥ 80 % of raw GET", r8.vs.raw, 0.8, r8.vs.raw >= 0.8);
    const rc = best(rows, "read", "rclone");
    if (rc) check("read CPU s/GiB ≤ rclone", r8.cpu / rc.cpu, 1, r8.cpu <= rc.cpu);
  }
  const l = get("list", "readdir", "ours");
  if (l) {
    const pages = Math.ceil(OPT.listFiles / 5000);
    check(`listing requests = pages (${pages}) + mount/open`, l.requests, pages, true);
    if (l.vs.rclone !== undefined) check("listing time ≤ rclone (speed ratio ≥ 1)", l.vs.rclone, 1, l.vs.rclone >= 1);
  }
  const s = get("small", `${OPT.threads} threads`, "ours");
  if (s && s.vs.rclone !== undefined) check("small files ops/s ≥ rclone", s.vs.rclone, 1, s.vs.rclone >= 1);
  const sk = get("small", `${OPT.threads} threads, KeepConnections`, "ours");
  if (sk && sk.vs.rclone !== undefined) check("small files ops/s ≥ rclone (opt-in KeepConnections)", sk.vs.rclone, 1, sk.vs.rclone >= 1);
  for (const v of ["cp in", "cp out"]) {
    const m = get("mount", v, "ours");
    if (m) for (const t of ["rclone-off", "rclone-writes"]) {
      if (m.vs[t] !== undefined) check(`mount ${v} ≥ 1.0 × ${t}`, m.vs[t], 1, m.vs[t] >= 1);
    }
  }
  return out;
}

function printTable(rows, tgts) {
  const pad = (s, n) => String(s).padEnd(n);
  const num = (x, d = 2) => (x === undefined || Number.isNaN(x) ? "-" : x.toFixed(d));
  const lines = [];
  lines.push(`${pad("case", 7)}${pad("variant", 34)}${pad("tool", 14)}${pad("median", 16)}` +
    `${pad("÷rclone", 9)}${pad("÷sdk", 9)}${pad("÷raw", 9)}${pad("CPU", 16)}${pad("peak RSS", 11)}requests`);
  for (const r of rows) {
    const vsR = r.case === "mount" ? r.vs["rclone-off"] : r.vs.rclone;
    const vsS = r.case === "mount" ? r.vs["rclone-writes"] : r.vs.sdk;
    lines.push(`${pad(r.case, 7)}${pad(r.variant, 34)}${pad(r.tool, 14)}` +
      `${pad(`${num(r.rate, 1)} ${r.unit}`, 16)}${pad(num(vsR), 9)}${pad(num(vsS), 9)}` +
      `${pad(num(r.vs.raw), 9)}${pad(`${num(r.cpu, 2)} ${r.cpu_unit}`, 16)}` +
      `${pad(`${num(r.peak_rss_mib, 0)} MiB`, 11)}${r.requests ?? ""}`);
  }
  lines.push("(mount rows: ÷rclone is rclone mount --vfs-cache-mode off, ÷sdk column is --vfs-cache-mode writes)");
  lines.push("");
  lines.push("targets:");
  for (const t of tgts) {
    lines.push(`  ${t.met ? "met   " : "MISSED"} ${t.target}: ${num(t.value)} (goal ${t.goal})`);
  }
  console.log(lines.join("\n"));
}

function chart(rows, base) {
  const dat = `${base}.dat`;
  const data = rows.filter((r) => r.unit === "MiB/s");
  const ops = rows.filter((r) => r.unit === "ops/s");
  const q = (s) => `"${s.replace(/"/g, "'")}"`;
  fs.writeFileSync(dat,
    data.map((r, i) => `${i} ${q(`${r.case}: ${r.tool} ${r.variant}`)} ${r.rate}`).join("\n") + "\n\n\n" +
    ops.map((r, i) => `${i} ${q(`${r.case}: ${r.tool} ${r.variant}`)} ${r.rate}`).join("\n") + "\n");
  const plot = `
set terminal pngcairo size 1400,900 font ",9" noenhanced
set output "${base}.png"
set multiplot layout 1,2 title "liblyt_backend_azure next to rclone, the JavaScript SDK and the raw limit (2 cores, emulator in memory, medians)"
set style fill solid 0.8
set boxwidth 0.7
set grid ytics
set xtics rotate by -60 scale 0
set bmargin 18
set title "throughput (MiB/s)"
unset key
plot "${dat}" index 0 using 1:3:xtic(2) with boxes lc rgb "#3b73b9"
set title "operations per second"
plot "${dat}" index 1 using 1:3:xtic(2) with boxes lc rgb "#d4762c"
unset multiplot
`;
  const r = spawnSync("gnuplot", [], { input: plot, encoding: "utf8" });
  if (r.status !== 0) log(`gnuplot failed: ${r.stderr}`);
  fs.rmSync(dat, { force: true });
}

// ---- main ------------------------------------------------------------------

function main() {
  const t0 = Date.now();
  log(`bench: ${OPT.quick ? "quick" : "full"} run, ${OPT.fileMiB} MiB file, ${OPT.reps} repeats, emulator on port ${PORT}`);
  run("sh", ["-c", `head -c ${OPT.fileMiB * MiB} /dev/urandom > "$0"`, SRC]);
  if (OPT.cases.includes("list")) listSetup();
  const fuseUsable = fs.existsSync(FUSE) && fs.existsSync("/dev/fuse");
  for (let rep = 1; rep <= OPT.reps; rep++) {
    // The in-memory emulator slows down as a run goes on (its memory keeps
    // growing even when the blobs are removed), which made later repeats up
    // to four times slower for every tool alike: each repeat gets a fresh
    // one on the same port.
    if (rep > 1 && fs.existsSync(path.join(WORK, "azurite", "pid"))) {
      run(path.join(ROOT, "scripts", "azurite"), ["stop", path.join(WORK, "azurite")]);
      run(path.join(ROOT, "scripts", "azurite"), ["start", path.join(WORK, "azurite"), "--port", String(PORT)]);
      if (OPT.cases.includes("list")) listSetup();
    }
    const container = `bench${rep}`;
    sdkDo("mkcontainer", container);
    let rawGet = null;
    if (OPT.cases.includes("append")) rawGet = appendCase(rep, container);
    if (OPT.cases.includes("read")) readCase(rep, container, rawGet);
    if (OPT.cases.includes("list")) listCase(rep);
    if (OPT.cases.includes("small")) smallCase(rep, container);
    if (OPT.cases.includes("mount")) {
      if (fuseUsable) mountCase(rep, container);
      else if (rep === 1) log("mount case skipped: FUSE is not usable here");
    }
    // Frees the emulator's memory before the next round.
    run(HOST, [LIB, cfgs.w1, "rm", ...["ours1", "ours4", "ours8", "fuse-ours"].map((f) => `/${container}/${f}`)]);
    sdkDo("rmcontainer", container);
    sdkDo("rmcontainer", `raw${rep}`);
  }
  const rows = summarize();
  const tgts = targets(rows);
  printTable(rows, tgts);
  fs.mkdirSync(OUT, { recursive: true });
  const base = path.join(OUT, OPT.quick ? "quick" : "full");
  const versions = {
    rclone: run("rclone", ["version"]).split("\n")[0],
    sdk: require(path.join(ROOT, "tools", "interop", "node_modules", "@azure", "storage-blob", "package.json")).version,
    node: process.version,
  };
  fs.writeFileSync(`${base}.json`, JSON.stringify({
    date: new Date().toISOString(), machine: `${os.cpus().length} cores, emulator in memory`,
    options: OPT, versions, seconds: (Date.now() - t0) / 1000, summary: rows, targets: tgts, runs: results,
  }, null, 1) + "\n");
  chart(rows, base);
  log(`results: ${base}.json, chart: ${base}.png (${((Date.now() - t0) / 1000).toFixed(0)} s)`);
}

// --chart FILE.json redraws the chart of earlier results.
try {
  if (argValue("--chart")) {
    const file = argValue("--chart");
    chart(JSON.parse(fs.readFileSync(file, "utf8")).summary, file.replace(/\.json$/, ""));
  } else {
    main();
  }
} catch (e) {
  log(`bench: ${e.message}`);
  process.exit(1);
}

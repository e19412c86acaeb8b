// Upload throughput from real browsers: Debian's Chromium and Firefox ESR in
// turn upload a 64 MiB file of random bytes with permits through
// clients/js/zbupload.js into one node process, on the page of
// tests/browser/upload_agent.mjs. The time runs from the library's upload()
// call to its manifest, the way a user waits for it: the page's hashing of
// each chunk is part of it.
//
// Prints each browser's version as a comment line, then per browser the
// median MB/s of three runs and the slowest and fastest run, and the CPU
// time the node process spent per GiB uploaded (user + system, all its
// threads, read from /proc over each run; median of the runs).
//
// Usage, from the repository root and inside the test network namespace:
//   scripts/netns-run node bench/browser_upload.mjs [build directory]
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { browserVersion } from '../tests/browser/browsers.mjs';
import { uploadFromBrowser } from '../tests/browser/upload_agent.mjs';

const FILE_BYTES = 64 << 20;
const RUNS = 3;
const PATIENCE_MS = 300000;
const build = process.argv[2] || 'build';

if (process.env.ZB_IN_NETNS !== '1') {
  console.error('browser_upload: run it inside the test namespace: scripts/netns-run node bench/browser_upload.mjs');
  process.exit(2);
}

// The node as its agent runs it: secret in the environment, events on
// standard output, ended by closing its standard input.
async function startNode(storage, secret) {
  const proc = spawn(join(build, 'zbnode'), ['-storage', storage], {
    env: { ...process.env, ZB_P2P_SECRET: secret },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const ready = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    lines.on('line', (line) => {
      try {
        const event = JSON.parse(line);
        if (event.event === 'ready') resolve(event);
      } catch {
        // The stack's own diagnostics may appear between events.
      }
    });
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`node exited with status ${code} before it was ready`)));
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  return {
    addr: ready.addr,
    pid: proc.pid,
    stop: () => {
      proc.stdin.end();
      return exited;
    },
  };
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const GIB = 1024 ** 3;

// User + system CPU seconds of a process so far: the 14th and 15th fields
// of /proc/<pid>/stat, counted after the command name (which is in
// parentheses and may hold spaces).
async function cpuSeconds(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fixed = (x) => x.toFixed(1);

const storage = await mkdtemp(join(tmpdir(), 'zb-bench-browser-'));
const secret = randomBytes(16).toString('hex');
const node = await startNode(storage, secret);
try {
  const figures = [];
  for (const browser of ['chromium', 'firefox']) {
    console.log(`# ${browser}: ${await browserVersion(browser)}`);
    const rates = [];
    const cpu = [];
    for (let run = 0; run < RUNS; run++) {
      const cpuBefore = await cpuSeconds(node.pid);
      const report = await uploadFromBrowser(browser, {
        addr: node.addr, secret, sessionId: `bench-${browser}-${run}`,
        uploads: [{ name: 'bench', size: FILE_BYTES, permit: 'valid' }],
      }, PATIENCE_MS);
      const [outcome] = report.outcomes || [];
      if (!outcome || !outcome.manifest) throw new Error(`${browser}: upload failed: ${JSON.stringify(report)}`);
      rates.push(FILE_BYTES / 1e6 / (outcome.ms / 1000));
      cpu.push((await cpuSeconds(node.pid) - cpuBefore) / (FILE_BYTES / GIB));
      for (const name of await readdir(storage)) await rm(join(storage, name));
    }
    figures.push([browser, rates, cpu]);
  }
  for (const [browser, rates, cpu] of figures) {
    console.log(`${browser}_upload_64mib: ${fixed(median(rates))} MB/s`);
    console.log(`${browser}_upload_64mib_slowest: ${fixed(Math.min(...rates))} MB/s`);
    console.log(`${browser}_upload_64mib_fastest: ${fixed(Math.max(...rates))} MB/s`);
    console.log(`${browser}_upload_node_cpu: ${median(cpu).toFixed(2)} s/GiB`);
  }
} finally {
  await node.stop();
  await rm(storage, { recursive: true, force: true });
}

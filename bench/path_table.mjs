// Transfers over emulated network paths (scripts/netns-run --path, each run
// in a namespace of its own): Chromium and Firefox uploading through
// clients/js/zbupload.js into a node (tests/browser/path_upload.mjs) and one
// node pulling from another over a peer link (tests/e2e/path_link.py),
// 16 MiB each under the 40 Mbit/s cap, every stored byte checked.
//
// The grid is one-way delays of 0, 5, 25 and 100 ms, each without loss and
// with 0.5 % random loss, under a 40 Mbit/s rate cap with a 100 ms queue,
// so that the path and not this machine's CPU is the limit; each figure is
// also given as a fraction of the cap. Without loss the three transfers of
// a path run one after the other, since three at once on two cores would
// measure the cores; with loss they run at once, each in a namespace of
// its own, since a sender that halves its window on each loss moves at
// most 2 MB/s there (about 0.1 MB/s at 100 ms). Then, one at a time and
// 32 MiB each, the browsers without a cap at 0, 5 and 25 ms (the median of
// three runs, each as a fraction of the same browser's 0 ms median), and a
// link at 50 ms under an 80 Mbit/s cap carrying two transfers one after the
// other. A browser's clock starts once its SCTP association is up, the
// link's once it has carried a first small chunk: the figures are transfer
// rates, without the handshakes before them.
//
// Prints one "name: value unit" line per run and the table in Markdown as
// comment lines. A run that fails prints its error and counts as 0 MB/s.
//
// Usage, from the repository root: node bench/path_table.mjs [build directory]
import { spawn } from 'node:child_process';
import { resolve } from 'node:path';

const build = resolve(process.argv[2] || 'build');
const CAPPED_BYTES = 16 << 20;
const FAST_BYTES = 32 << 20;
const CAP_MBIT = 40;
const KINDS = ['chromium', 'firefox', 'link'];

function command(kind, bytes, rounds) {
  if (kind === 'link') return ['python3', 'tests/e2e/path_link.py', String(bytes), '300', String(rounds)];
  return ['node', 'tests/browser/path_upload.mjs', kind, String(bytes), build, '400'];
}

// One transfer over one path (for a link, rounds of them on one link): MB/s
// of each, or nulls when it failed.
async function measure(kind, path, bytes, rounds = 1) {
  const proc = spawn('scripts/netns-run', ['--path', path, ...command(kind, bytes, rounds)], {
    env: { ...process.env, ZB_BUILD_DIR: build }, stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  const timer = setTimeout(() => proc.kill('SIGTERM'), 600000);
  const status = await new Promise((done) => proc.once('close', done));
  clearTimeout(timer);
  const lines = out.trim().split('\n');
  let result = {};
  try {
    result = JSON.parse(lines[lines.length - 1]);
  } catch {
    result = { error: `no result (status ${status})` };
  }
  if (!result.exact) {
    console.log(`# ${kind} over "${path}" failed: ${result.error || 'stored bytes differ'}`);
    return Array(rounds).fill(null);
  }
  return result.rounds_mbps || [result.mbps];
}

const fixed = (x, n = 1) => (x === null ? 'failed' : x.toFixed(n));
const rows = [];

function report(name, mbps, capMbit) {
  const share = capMbit && mbps !== null ? mbps / (capMbit / 8) : null;
  console.log(`path_${name}: ${fixed(mbps)} MB/s` + (capMbit ? ` (${fixed(share, 2)} of ${capMbit} Mbit/s)` : ''));
  return { mbps, share };
}

async function run(kind, name, path, capMbit, bytes = CAPPED_BYTES) {
  const [mbps] = await measure(kind, path, bytes);
  return report(`${kind}_${name}`, mbps, capMbit);
}

for (const delay of [0, 5, 25, 100]) {
  for (const loss of [0, 0.5]) {
    const path = `delay=${delay}ms rate=${CAP_MBIT}mbit queue=100ms` + (loss ? ` loss=${loss}%` : '');
    const name = `${delay}ms` + (loss ? '_loss' : '') + `_${CAP_MBIT}mbit`;
    const cells = [];
    if (loss) {
      cells.push(...(await Promise.all(KINDS.map((kind) => run(kind, name, path, CAP_MBIT)))));
    } else {
      for (const kind of KINDS) cells.push(await run(kind, name, path, CAP_MBIT));
    }
    rows.push([`${delay} ms`, loss ? `${loss} %` : 'none', `${CAP_MBIT} Mbit/s`, ...cells]);
  }
}

// The median of three runs: without a cap a browser's own CPU sets its
// pace, which varies from run to run by half, and each row is a fraction of
// another.
async function median(kind, name, path) {
  const cells = [];
  for (let i = 0; i < 3; ++i) cells.push(await run(kind, name, path, 0, FAST_BYTES));
  const rates = cells.map((c) => (c.mbps === null ? 0 : c.mbps)).sort((x, y) => x - y);
  const mbps = rates[1] || null;
  console.log(`path_${kind}_${name}_median: ${fixed(mbps)} MB/s`);
  return { mbps, share: null };
}

const uncapped = {};
for (const delay of [0, 5, 25]) {
  const cells = [];
  for (const kind of ['chromium', 'firefox']) {
    const cell = await median(kind, `${delay}ms_uncapped`, `delay=${delay}ms`);
    if (delay === 0) uncapped[kind] = cell.mbps;
    cell.share = cell.mbps !== null && uncapped[kind] ? cell.mbps / uncapped[kind] : null;
    cells.push(cell);
  }
  rows.push([`${delay} ms`, 'none', 'none (share of 0 ms)', ...cells, null]);
}
// The same link twice: a new connection starts from a small congestion
// window, and one left idle between transfers restarts from a burst's
// worth; a link carrying one transfer after another keeps its pace.
const [fresh, inUse] = await measure('link', 'delay=50ms rate=80mbit queue=100ms', FAST_BYTES, 2);
rows.push(['50 ms', 'none', '80 Mbit/s', null, null, report('link_50ms_80mbit', fresh, 80)]);
rows.push(['50 ms', 'none', '80 Mbit/s, second transfer', null, null, report('link_50ms_80mbit_second', inUse, 80)]);

const cell = (c) => (c === null ? '' : `${fixed(c.mbps)} MB/s` + (c.share === null ? '' : ` (${fixed(c.share, 2)})`));
console.log('#');
console.log('# | one-way delay | loss | cap | Chromium upload | Firefox upload | node-to-node link |');
console.log('# |---|---|---|---|---|---|');
for (const [delay, loss, cap, ...cells] of rows) console.log(`# | ${delay} | ${loss} | ${cap} | ${cells.map(cell).join(' | ')} |`);

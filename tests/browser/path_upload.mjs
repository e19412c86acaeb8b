// One upload over whatever path the namespace has (scripts/netns-run
// --path): starts a node of its own, lets the named browser upload one file
// of random bytes through clients/js/zbupload.js, and checks every stored
// chunk file against the manifest (size and SHA-256) and the file as a
// whole. Prints one JSON line: {browser, bytes, ms, mbps, chunks, exact}
// or {browser, error}; exits 1 unless the upload completed exactly.
//
// Usage: node path_upload.mjs <chromium|firefox> <bytes> <build directory> [patience seconds]
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { uploadFromBrowser } from './upload_agent.mjs';

const [browser, bytesArg, build = 'build', patienceArg = '240'] = process.argv.slice(2);
const bytes = Number(bytesArg);

function startNode(storage, secret) {
  const proc = spawn(join(resolve(build), 'zbnode'), ['-storage', storage], {
    env: { ...process.env, ZB_P2P_SECRET: secret },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((done) => proc.once('exit', done));
  const ready = new Promise((done, fail) => {
    createInterface({ input: proc.stdout }).on('line', (line) => {
      try {
        const event = JSON.parse(line);
        if (event.event === 'ready') done(event.addr);
      } catch {
        // the stack's own diagnostics may come between events
      }
    });
    proc.once('exit', (code) => fail(new Error(`node exited with status ${code} before it was ready`)));
  });
  return { ready, stop: () => { proc.stdin.end(); return exited; } };
}

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

async function storedExactly(storage, outcome) {
  const whole = createHash('sha256');
  let size = 0;
  for (const c of outcome.manifest.chunks) {
    const data = await readFile(join(storage, `${c.chunk_id}.bin`));
    if (data.length !== c.size || sha256(data) !== c.sha256) return false;
    whole.update(data);
    size += data.length;
  }
  return size === outcome.size && whole.digest('hex') === outcome.sha256;
}

const storage = await mkdtemp(join(tmpdir(), 'zb-path-upload-'));
const secret = randomBytes(16).toString('hex');
const node = startNode(storage, secret);
let result;
try {
  const addr = await node.ready;
  const report = await uploadFromBrowser(browser, {
    addr, secret, sessionId: `path-${browser}`, uploads: [{ name: 'path', size: bytes, permit: 'valid' }],
  }, Number(patienceArg) * 1000);
  const [outcome] = report.outcomes || [];
  if (!outcome || !outcome.manifest) {
    result = { browser, error: JSON.stringify(report.failure || outcome) };
  } else {
    result = {
      browser, bytes, ms: Math.round(outcome.ms), mbps: bytes / 1e6 / (outcome.ms / 1000),
      chunks: outcome.manifest.chunks.length, exact: await storedExactly(storage, outcome),
    };
  }
} catch (err) {
  result = { browser, error: String(err.message || err) };
} finally {
  await node.stop();
  await rm(storage, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
process.exit(result.exact ? 0 : 1);

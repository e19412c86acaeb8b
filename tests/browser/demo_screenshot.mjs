// Takes the picture of the demo page that examples/demo-agent/README.md
// shows (docs/demo-page.png): starts the demo agent (two nodes) on fresh
// directories, lets demo_upload.mjs upload a 20 MiB file, wait for its
// replication and download it again, and saves the page as it then looks.
// Run it in the test namespace, from the repository:
//
//   scripts/netns-run node tests/browser/demo_screenshot.mjs docs/demo-page.png
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
const out = resolve(process.argv[2] || join(root, 'docs', 'demo-page.png'));
const dir = await mkdtemp(join(tmpdir(), 'zbnode-demo-'));

const agent = spawn('python3', [join(root, 'examples', 'demo-agent', 'agent.py'), '--port', '0',
  '--storage', join(dir, 'a'), '--storage-b', join(dir, 'b'), '--secret-file', join(dir, 'secret'),
  '--node', join(root, 'build', 'zbnode')], { stdio: ['pipe', 'pipe', 'inherit'] });
const ended = new Promise((done) => agent.on('exit', done));
try {
  const url = await new Promise((found, failed) => {
    createInterface({ input: agent.stdout }).on('line', (line) => {
      const match = /^demo page: (\S+)/.exec(line);
      if (match) found(match[1]);
    });
    ended.then((status) => failed(new Error(`the agent exited with status ${status}`)));
  });
  const run = spawn('node', [join(here, 'demo_upload.mjs'), url, String(20 * 1048576), out],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const status = await new Promise((done) => run.on('exit', done));
  if (status !== 0) throw new Error(`demo_upload.mjs exited with status ${status}`);
  console.log(`saved ${out}`);
} finally {
  agent.stdin.end(); // the agent's way out, which ends its nodes too
  await ended;
  await rm(dir, { recursive: true, force: true });
}

// The agent behind the upload page (upload_page.js), on a loopback port of
// its own: it serves the page with the browser library, opens the page's
// session on a running node, answers the page's permit requests as each
// upload's plan says, and takes the page's report. Any browser that opens
// the page's address runs the same uploads.
//
// A plan is a list of uploads {name, size, chunkSize (optional), permit}:
// permit "valid" signs every chunk with the session's key, "wrong" with
// another key (the node refuses it), "expect" gives no permit and allows
// the chunk through the node's /expect instead.
import { createHmac, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { openInBrowser } from './browsers.mjs';

const FILES = {
  '/': ['text/html', null],
  '/upload_page.js': ['text/javascript', new URL('./upload_page.js', import.meta.url)],
  '/zbupload.js': ['text/javascript', new URL('../../clients/js/zbupload.js', import.meta.url)],
};
const PAGE = '<!doctype html><meta charset="utf-8"><title>zbnode upload</title>' +
  '<script type="module" src="/upload_page.js"></script>\n';

const sign = (key, c) => createHmac('sha256', key).update(`${c.chunk_id}|${c.size}|${c.sha256}`).digest('hex');

function readJson(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(parts).toString()));
      } catch (err) {
        reject(err);
      }
    });
    req.on('error', reject);
  });
}

// Starts the agent for one page load. Resolves to {url, report, close}:
// report resolves to {offer, ...the page's report} once the page has sent
// it ({failure} when the page failed).
export async function startUploadAgent({ addr, secret, uploads, sessionId = 'browser' }) {
  const permitKey = randomBytes(32);
  const otherKey = randomBytes(32);
  let offer = null;
  let settle;
  const report = new Promise((resolve) => { settle = resolve; });

  async function node(method, path, body) {
    const res = await fetch(`http://${addr}${path}`, {
      method,
      headers: { 'X-ZB-P2P-Secret': secret, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const reply = await res.json();
    if (res.status !== 200) throw new Error(`node ${method} ${path}: ${res.status} ${JSON.stringify(reply)}`);
    return reply;
  }

  async function permit({ upload, chunk }) {
    const mode = uploads[upload].permit;
    if (mode === 'valid') return sign(permitKey, chunk);
    if (mode === 'wrong') return sign(otherKey, chunk);
    await node('POST', `/sessions/${sessionId}/expect`, { chunks: [chunk] });
    return null;
  }

  const routes = {
    '/plan': async () => ({ uploads }),
    '/session': async (body) => {
      offer = body.offer;
      const { answer } = await node('POST', '/sessions', {
        session_id: sessionId, offer, permit_key: permitKey.toString('hex'),
      });
      return { answer };
    },
    '/permit': async (body) => ({ permit: await permit(body) }),
    '/report': async (body) => {
      settle({ offer, ...body });
      return {};
    },
  };

  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://page').pathname;
    try {
      if (Object.hasOwn(FILES, path)) {
        const [type, file] = FILES[path];
        res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
        res.end(file ? await readFile(fileURLToPath(file)) : PAGE);
      } else if (Object.hasOwn(routes, path)) {
        const reply = await routes[path](req.method === 'POST' ? await readJson(req) : null);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(reply));
      } else {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"error":"not found"}');
      }
    } catch (err) {
      res.writeHead(502, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: String(err.message || err) }));
    }
  });
  // A page on 127.0.0.1 is a secure context, which WebCrypto needs.
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    report,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// Opens the page in the named browser (see browsers.mjs) and waits for its
// report, at most patienceMs.
export async function uploadFromBrowser(browser, options, patienceMs) {
  const agent = await startUploadAgent(options);
  const page = await openInBrowser(browser, agent.url);
  let timer;
  try {
    return await Promise.race([
      agent.report,
      new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`${browser}: no report from the page within ${patienceMs} ms`)), patienceMs);
      }),
    ]);
  } finally {
    clearTimeout(timer);
    await page.close();
    await agent.close();
  }
}

// Launches Debian's Chromium for the tests. Never a browser download: the
// machine's own binary, with the flags that keep it off the network.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { chromium } from 'playwright-core';

export async function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// A page on a loopback origin: WebCrypto needs a secure context, which
// about:blank is not. modules maps URL paths to JavaScript files the page
// may import. The server is closed with the returned function.
export async function openLoopbackPage(browser, html = '<!doctype html><title>zbnode test</title>', modules = {}) {
  const server = createServer(async (req, res) => {
    if (Object.hasOwn(modules, req.url)) {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(await readFile(modules[req.url]));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  return { page, close: () => new Promise((resolve) => server.close(resolve)) };
}

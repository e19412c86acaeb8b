// Debian's Chromium and Firefox ESR, each started headless on one page with
// a fresh profile, as plain processes: no WebDriver (none is packaged that
// fits Firefox ESR), so a page reports what it did to a server of its own.
// Both are kept off the network of their own accord (updates, telemetry,
// safe-browsing lists, connectivity probes); WebRTC keeps its defaults, so
// they gather candidates as they do for users.
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

// Endpoints that no preference switches off point here: nothing listens on
// the discard port of the loopback address, so a request fails at once.
const NOWHERE = 'http://127.0.0.1:9/';

const FIREFOX_PREFS = {
  'app.update.auto': false,
  'app.update.checkInstallTime': false,
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'browser.aboutwelcome.enabled': false,
  'browser.discovery.enabled': false,
  'browser.newtabpage.enabled': false,
  'browser.region.network.url': '',
  'browser.region.update.enabled': false,
  'browser.safebrowsing.blockedURIs.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.provider.google4.updateURL': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'browser.search.update': false,
  'browser.sessionstore.resume_from_crash': false,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.startup.page': 0,
  'browser.topsites.contile.enabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.policy.firstRunURL': '',
  'dom.push.connection.enabled': false,
  'extensions.blocklist.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.systemAddon.update.enabled': false,
  'extensions.update.enabled': false,
  'geo.provider.network.url': '',
  'identity.fxaccounts.enabled': false,
  'media.gmp-gmpopenh264.enabled': false,
  'media.gmp-manager.url': NOWHERE,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.http.speculative-parallel-limit': 0,
  'network.prefetch-next': false,
  'network.proxy.type': 0,
  'network.trr.mode': 5,
  'services.settings.server': NOWHERE,
  'toolkit.startup.max_resumed_crashes': -1,
  'toolkit.telemetry.archive.enabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.server': NOWHERE,
  'toolkit.telemetry.unified': false,
};

export const BROWSERS = {
  chromium: {
    binary: '/usr/bin/chromium',
    args: (profile, url) => [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, url,
    ],
    prepare: async () => {},
  },
  firefox: {
    binary: '/usr/bin/firefox-esr',
    args: (profile, url) => ['--headless', '--no-remote', '--profile', profile, url],
    prepare: (profile) => writeFile(join(profile, 'user.js'),
      Object.entries(FIREFOX_PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join('')),
  },
};

function browser(name) {
  if (!Object.hasOwn(BROWSERS, name)) throw new Error(`unknown browser ${name}; known: ${Object.keys(BROWSERS).join(', ')}`);
  return BROWSERS[name];
}

// What the browser says of itself, e.g. "Mozilla Firefox 153.9.0esr".
export async function browserVersion(name) {
  const { stdout } = await promisify(execFile)(browser(name).binary, ['--version']);
  return stdout.trim();
}

// Opens url in a new browser process with a fresh profile. Its output goes
// to our standard error. close() ends the browser and the processes it
// started, which share its process group, and removes the profile.
export async function openInBrowser(name, url) {
  const b = browser(name);
  const profile = await mkdtemp(join(tmpdir(), `zb-${name}-`));
  await b.prepare(profile);
  const proc = spawn(b.binary, b.args(profile, url), { stdio: ['ignore', 2, 2], detached: true });
  try {
    await new Promise((resolve, reject) => {
      proc.once('spawn', resolve);
      proc.once('error', reject);
    });
  } catch (err) {
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const signal = (sig) => {
    try {
      process.kill(-proc.pid, sig);
    } catch {
      // The group is gone already.
    }
  };
  return {
    async close() {
      signal('SIGTERM');
      const late = setTimeout(() => signal('SIGKILL'), 10000);
      await exited;
      clearTimeout(late);
      await rm(profile, { recursive: true, force: true });
    },
  };
}

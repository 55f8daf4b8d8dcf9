// SPDX-License-Identifier: MIT
// Headless Chromium (Debian's, /usr/bin/chromium) through puppeteer-core,
// against the built page served on 127.0.0.1 by a small static server that
// also serves the fixtures under /test/.  Every request the browser makes is
// recorded, so a test can show that nothing left the machine.
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, normalize, extname, sep } from 'node:path';
import puppeteer from 'puppeteer-core';

import { scratchDir, webDir } from '../support.js';

export const siteDir = join(webDir, 'site');
export const fixturesDir = join(webDir, 'test/browser/fixtures');
export const outputDir = join(webDir, 'test-output');
mkdirSync(outputDir, { recursive: true });

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.wav': 'audio/wav',
};

function fileFor(urlPath) {
  const [root, rest] = urlPath.startsWith('/test/') ? [fixturesDir, urlPath.slice(6)] : [siteDir, urlPath.slice(1)];
  const path = normalize(join(root, rest === '' || rest.endsWith('/') ? `${rest}index.html` : rest));
  return path.startsWith(root + sep) ? path : null;
}

/** A static server on 127.0.0.1: { origin, close() }. */
export async function serve() {
  const server = createServer((request, response) => {
    const path = fileFor(decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname));
    let body;
    try {
      body = path && readFileSync(path);
    } catch {
      body = null;
    }
    if (!body) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

/**
 * Chromium, its profile and side files in a folder of its own:
 * { browser, close() }.  `flags` are added to the usual ones.
 */
export async function launch(flags = []) {
  const home = scratchDir('chromium');
  const env = { ...process.env };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
    env[name] = join(home, name.toLowerCase());
    mkdirSync(env[name], { recursive: true, mode: 0o700 });
  }
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: join(home, 'profile'),
    env,
    args: [
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
      '--disable-features=Translate,OptimizationHints,MediaRouter',
      '--mute-audio',
      // Chromium refuses to run as root inside its sandbox.
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      ...flags,
    ],
    protocolTimeout: 60000,
  });
  return {
    browser,
    async close() {
      await browser.close();
      const { rmSync } = await import('node:fs');
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/**
 * A new page whose every request and every page error is recorded:
 * { page, requests: [url], errors: [text] }.
 */
export async function openPage(browser, url, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.setViewport(viewport);
  await page.goto(url, { waitUntil: 'load' });
  return { page, requests, errors };
}

/** Requests that went anywhere but `origin` (blob: and data: URLs stay in the page). */
export function foreignRequests(requests, origin) {
  return requests.filter((url) => !url.startsWith(`${origin}/`) && !url.startsWith(`blob:${origin}/`) && !url.startsWith('data:'));
}

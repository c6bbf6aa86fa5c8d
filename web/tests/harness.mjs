// Shared set-up of the browser tests: dist/ served from loopback, headless Chromium, and a
// scripted stand-in for the shell's bridge.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const dist = join(dirname(dirname(fileURLToPath(import.meta.url))), 'dist');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Playwright gives every launch a fresh temporary user-data dir of its own.
export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 30_000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before its script. `replies` maps a command to a list of replies, each
// {ok: value}, {error: value} or {pending: true}; the last one of a list repeats.
function installBridge(replies) {
  const calls = [];
  const pending = {};
  const next = (cmd) => {
    const list = replies[cmd];
    if (!list || list.length === 0) return { error: `no reply scripted for ${cmd}` };
    return list.length > 1 ? list.shift() : list[0];
  };
  window.__TESSELIN__ = {
    invoke(cmd, args, options) {
      calls.push({ cmd, args: JSON.stringify(args), optionsUndefined: options === undefined });
      const r = next(cmd);
      if (r.pending) {
        return new Promise((resolve, reject) => (pending[cmd] ??= []).push({ resolve, reject }));
      }
      if ('error' in r) return Promise.reject(r.error);
      return Promise.resolve(structuredClone(r.ok));
    },
  };
  window.__bridge = {
    calls,
    script(cmd, list) {
      replies[cmd] = list;
    },
    // Answers the oldest pending call of `cmd`.
    answer(cmd, reply) {
      const p = pending[cmd].shift();
      if ('error' in reply) p.reject(reply.error);
      else p.resolve(reply.ok);
    },
  };
}

// Resolves after every reply already given has been handled: replies settle in microtasks,
// and a message-channel task runs only after those have drained. The fake clock leaves
// message channels alone.
export async function settle(page) {
  for (let i = 0; i < 2; i++) {
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const c = new MessageChannel();
          c.port1.onmessage = () => resolve();
          c.port2.postMessage(0);
        }),
    );
  }
}

// Time stands still until a test moves it: no timer tick ever happens on its own. Set on the
// context before it has a page, the clock is set in each new document from its log alone;
// on an open page, pausing at a set time fails once more real time has passed since the
// install than that time.
export async function stopClock(context) {
  await context.clock.install({ time: 0 });
  await context.clock.pauseAt(1000);
}

export async function openPage(browser, url, replies) {
  const context = await browser.newContext();
  await context.addInitScript(installBridge, replies);
  await stopClock(context);
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(url);
  await settle(page);
  return {
    page,
    consoleErrors,
    pageErrors,
    close: () => context.close(),
    calls: () => page.evaluate(() => window.__bridge.calls),
    script: (cmd, list) => page.evaluate(([c, l]) => window.__bridge.script(c, l), [cmd, list]),
    answer: async (cmd, reply) => {
      await page.evaluate(([c, r]) => window.__bridge.answer(c, r), [cmd, reply]);
      await settle(page);
    },
    tick: async () => {
      await page.clock.runFor(3000);
      await settle(page);
    },
    click: async (selector) => {
      await page.click(selector);
      await settle(page);
    },
    view: () =>
      page.evaluate(() => {
        const el = (id) => document.getElementById(id);
        return {
          signin: el('signin').textContent,
          signinDisabled: el('signin').disabled,
          stateLine: el('state-line').textContent,
          authHidden: el('auth').classList.contains('hidden'),
          statsHidden: el('stats').classList.contains('hidden'),
          status: el('status-badge').textContent,
          statusClass: el('status-badge').className,
          wallet: el('wallet').textContent,
          tier: el('tier').textContent,
          points: el('points').textContent,
          jobs: el('jobs').textContent,
          rank: el('rank').textContent,
          pause: el('pause').textContent,
          leaderboard: [...el('leaderboard').children].map((li) => li.textContent),
          elementsInValues: ['status-badge', 'wallet', 'tier', 'points', 'jobs', 'rank',
            'state-line', 'leaderboard'].reduce(
            (n, id) => n + el(id).querySelectorAll(id === 'leaderboard' ? 'li *' : '*').length, 0),
        };
      }),
  };
}

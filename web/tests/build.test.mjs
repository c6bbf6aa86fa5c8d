import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dist, launchChromium, openPage, serveDist } from './harness.mjs';

const assets = readdirSync(join(dist, 'assets')).sort();
const css = assets.find((n) => n.endsWith('.css'));
const js = assets.find((n) => n.endsWith('.js'));

test('dist holds the page, one script and one style sheet, and the page names both', () => {
  assert.deepEqual(readdirSync(dist).sort(), ['assets', 'index.html']);
  assert.equal(assets.length, 2);
  assert.match(css, /^index-[A-Za-z0-9_-]+\.css$/);
  assert.match(js, /^index-[A-Za-z0-9_-]+\.js$/);
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]).sort();
  assert.deepEqual(refs, [`/assets/${css}`, `/assets/${js}`].sort());
});

test('the style sheet keeps its rules, declarations and values in order', () => {
  const sheet = readFileSync(join(dist, 'assets', css), 'utf8');
  const rules = [...sheet.matchAll(/([^{}]+)\{([^}]*)\}/g)].map(([, sel, body]) => [
    sel.trim(),
    body.split(';').map((d) => d.trim().replace(/\s*:\s*/, ': ')).filter(Boolean),
  ]);
  assert.deepEqual(rules, [
    [':root', ['color-scheme: light dark', 'font-family: system-ui, sans-serif']],
    ['body', ['margin: 0', 'padding: 1.5rem']],
    ['.app', ['max-width: 480px', 'margin: 0 auto', 'display: flex', 'flex-direction: column',
      'gap: 1rem']],
    ['h1', ['font-size: 1.4rem', 'margin: 0']],
    ['h2', ['font-size: 1rem', 'margin: 0 0 .5rem']],
    ['.card', ['border: 1px solid rgba(128,128,128,.3)', 'border-radius: 12px', 'padding: 1rem']],
    ['.hidden', ['display: none']],
    ['.row', ['display: flex', 'justify-content: space-between', 'padding: .25rem 0']],
    ['button', ['padding: .6rem 1rem', 'border-radius: 8px', 'border: none', 'cursor: pointer',
      'font-size: .95rem']],
    ['#signin', ['background: #4285f4', 'color: #fff', 'width: 100%']],
    ['#pause', ['margin-top: .75rem', 'width: 100%']],
    ['.earning', ['color: #1a9d4b']],
    ['.paused', ['color: #c47f00']],
    ['code', ['font-size: .8rem']],
    ['#wallet', ['overflow-wrap: anywhere', 'margin-left: 1rem']],
    ['ol#leaderboard', ['margin: 0', 'padding-left: 1.25rem']],
    ['ol#leaderboard li', ['padding: .15rem 0', 'font-size: .9rem']],
  ]);
});

let browser;
let server;
before(async () => {
  server = await serveDist();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test('the document has its head and body as built', async () => {
  // Every call stays pending, so the page shows its document as loaded.
  const p = await openPage(browser, server.url, {
    get_status: [{ pending: true }],
    get_leaderboard: [{ pending: true }],
  });
  const doc = await p.page.evaluate(() => {
    const shape = (el) => ({
      tag: el.tagName.toLowerCase(),
      ...(el.id && { id: el.id }),
      ...(el.className && { class: el.className }),
      ...(el.children.length
        ? { children: [...el.children].map(shape) }
        : el.textContent && { text: el.textContent }),
    });
    const script = document.querySelector('head script');
    const link = document.querySelector('head link');
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      title: document.title,
      script: [script.type, script.hasAttribute('crossorigin'), script.getAttribute('src')],
      link: [link.rel, link.hasAttribute('crossorigin'), link.getAttribute('href')],
      body: [...document.body.children].map(shape),
    };
  });
  await p.close();

  const row = (label, tag, id, text) => ({
    tag: 'div', class: 'row', children: [{ tag: 'span', text: label }, { tag, id, text }],
  });
  assert.deepEqual(doc, {
    lang: 'en',
    charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1.0',
    title: 'Zarvo Provider',
    script: ['module', true, `/assets/${js}`],
    link: ['stylesheet', true, `/assets/${css}`],
    body: [{
      tag: 'main', class: 'app', children: [
        { tag: 'h1', text: 'Zarvo Provider' },
        { tag: 'section', id: 'auth', class: 'card', children: [
          { tag: 'button', id: 'signin', text: 'Sign in with Google' },
          { tag: 'p', id: 'state-line', class: 'state', text: 'Signed out' },
        ] },
        { tag: 'section', id: 'stats', class: 'card hidden', children: [
          row('Status', 'strong', 'status-badge', '\u2014'),
          row('Wallet', 'code', 'wallet', '\u2014'),
          row('Tier', 'span', 'tier', '\u2014'),
          row('Points', 'strong', 'points', '0'),
          row('Jobs done', 'span', 'jobs', '0'),
          row('Rank', 'span', 'rank', '\u2014'),
          { tag: 'button', id: 'pause', text: 'Pause' },
        ] },
        { tag: 'section', class: 'card', children: [
          { tag: 'h2', text: 'Leaderboard' },
          { tag: 'ol', id: 'leaderboard' },
        ] },
      ],
    }],
  });
});

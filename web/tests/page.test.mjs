import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchChromium, openPage, serveDist, stopClock } from './harness.mjs';

const SIGNED_OUT = {
  signedIn: false, walletAddress: null, tier: null, points: 0, jobsDone: 0, rank: null,
  paused: false,
};
const SIGNED_IN = {
  signedIn: true, walletAddress: '0xA1B2C3D4E5F6', tier: 'gpu', points: 1250, jobsDone: 17,
  rank: 3, paused: false,
};
const ROWS = [
  { rank: 1, walletAddress: '0x1234567890abcdef', points: 9000, jobsDone: 120 },
  { rank: 2, walletAddress: '0xfeedbeef42', points: 800, jobsDone: 9 },
];
const ROW_TEXTS = ['#1 0x1234\u2026cdef \u2014 9000 pts (120 jobs)', '#2 0xfeed\u2026ef42 \u2014 800 pts (9 jobs)'];

let browser;
let server;
const pages = [];

before(async () => {
  server = await serveDist();
  browser = await launchChromium();
});
after(async () => {
  await Promise.all(pages.map((p) => p.close()));
  await browser?.close();
  await server?.close();
});

async function open(replies) {
  const p = await openPage(browser, server.url, replies);
  pages.push(p);
  return p;
}

describe('start-up', () => {
  test('first load signed out shows the sign-in view and fills the leaderboard', async () => {
    const p = await open({ get_status: [{ ok: SIGNED_OUT }], get_leaderboard: [{ ok: ROWS }] });
    const v = await p.view();
    assert.equal(v.signin, 'Sign in with Google');
    assert.equal(v.signinDisabled, false);
    assert.equal(v.stateLine, 'Signed out');
    assert.equal(v.authHidden, false);
    assert.equal(v.statsHidden, true);
    assert.deepEqual(v.leaderboard, ROW_TEXTS);
    // invoke hands the bridge the command, an empty arguments object and no options.
    assert.deepEqual(await p.calls(), [
      { cmd: 'get_status', args: '{}', optionsUndefined: true },
      { cmd: 'get_leaderboard', args: '{}', optionsUndefined: true },
    ]);
    assert.deepEqual(p.pageErrors, []);
  });

  test('every 3000 ms tick refreshes the status and the leaderboard', async () => {
    const p = await open({ get_status: [{ ok: SIGNED_OUT }], get_leaderboard: [{ ok: [] }] });
    await p.script('get_status', [{ ok: SIGNED_IN }]);
    await p.script('get_leaderboard', [{ ok: ROWS }]);
    await p.page.clock.runFor(2999);
    assert.equal((await p.calls()).length, 2);
    await p.tick();
    const v = await p.view();
    assert.equal(v.statsHidden, false);
    assert.deepEqual(v.leaderboard, ROW_TEXTS);
    assert.deepEqual((await p.calls()).map((c) => c.cmd),
      ['get_status', 'get_leaderboard', 'get_status', 'get_leaderboard']);
  });
});

describe('harness', () => {
  test('the page clock stands still from the load on, however long the set-up took', async () => {
    const context = await browser.newContext();
    try {
      await stopClock(context);
      await sleep(1200);  // longer than the page time the clock stops at
      const page = await context.newPage();
      await page.goto(server.url);
      const before = await page.evaluate(() => [Date.now(), performance.now()]);
      await sleep(50);
      assert.equal(before[0], 1000);
      assert.deepEqual(await page.evaluate(() => [Date.now(), performance.now()]), before);
    } finally {
      await context.close();
    }
  });
});

describe('status view', () => {
  const cases = [
    {
      name: 'signed in before an account record is cached',
      status: { ...SIGNED_OUT, signedIn: true },
      want: { status: 'Earning', statusClass: 'earning', wallet: '\u2014', tier: '\u2014',
        points: '0', jobs: '0', rank: '\u2014', pause: 'Pause' },
    },
    {
      name: 'paused with a full record and rank 0',
      status: { ...SIGNED_IN, paused: true, rank: 0 },
      want: { status: 'Paused', statusClass: 'paused', wallet: '0xA1B2C3D4E5F6', tier: 'gpu',
        points: '1250', jobs: '17', rank: '#0', pause: 'Resume' },
    },
    {
      name: 'keys left out count as null',
      status: { signedIn: true, points: 5, jobsDone: 1, paused: false },
      want: { status: 'Earning', statusClass: 'earning', wallet: '\u2014', tier: '\u2014',
        points: '5', jobs: '1', rank: '\u2014', pause: 'Pause' },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await open({ get_status: [{ ok: c.status }], get_leaderboard: [{ ok: [] }] });
      const v = await p.view();
      assert.equal(v.authHidden, true);
      assert.equal(v.statsHidden, false);
      for (const [k, want] of Object.entries(c.want)) assert.equal(v[k], want, k);
    });
  }

  test('the badge class list is replaced whole and signing out keeps the last values', async () => {
    const p = await open({
      get_status: [{ ok: { ...SIGNED_IN, paused: true } }, { ok: SIGNED_IN }, { ok: SIGNED_OUT }],
      get_leaderboard: [{ ok: [] }],
    });
    assert.equal((await p.view()).statusClass, 'paused');
    await p.tick();
    assert.equal((await p.view()).statusClass, 'earning');
    await p.tick();
    const v = await p.view();
    assert.equal(v.authHidden, false);
    assert.equal(v.statsHidden, true);
    assert.equal(v.stateLine, 'Signed out');
    assert.equal(v.wallet, '0xA1B2C3D4E5F6');
    assert.equal(v.points, '1250');
  });
});

describe('leaderboard', () => {
  const cases = [
    ['ten characters or more', '0x12345678', '0x1234\u20265678'],
    ['eight characters', 'abcdefgh', 'abcdef\u2026efgh'],
    ['three characters', 'abc', 'abc\u2026abc'],
    ['empty', '', '\u2026'],
  ];
  for (const [name, address, short] of cases) {
    test(`short wallet of an address of ${name}`, async () => {
      const row = { rank: 4, walletAddress: address, points: 10, jobsDone: 2 };
      const p = await open({ get_status: [{ ok: SIGNED_OUT }], get_leaderboard: [{ ok: [row] }] });
      assert.deepEqual((await p.view()).leaderboard, [`#4 ${short} \u2014 10 pts (2 jobs)`]);
    });
  }

  test('a failed call keeps the rows and logs; an empty reply empties the list', async () => {
    const p = await open({
      get_status: [{ ok: SIGNED_OUT }],
      get_leaderboard: [{ ok: ROWS }, { error: 'http: error sending request' }, { ok: [] }],
    });
    await p.tick();
    assert.deepEqual((await p.view()).leaderboard, ROW_TEXTS);
    assert.deepEqual(p.consoleErrors, ['get_leaderboard failed http: error sending request']);
    await p.tick();
    assert.deepEqual((await p.view()).leaderboard, []);
  });
});

describe('failures', () => {
  test('a failed status call is logged and leaves the page as it was', async () => {
    const p = await open({
      get_status: [{ ok: SIGNED_IN }, { error: 'state not managed' }],
      get_leaderboard: [{ ok: [] }],
    });
    const before = await p.view();
    await p.tick();
    assert.deepEqual(await p.view(), before);
    assert.deepEqual(p.consoleErrors, ['get_status failed state not managed']);
  });

  test('replies holding markup are shown as text', async () => {
    const markup = '<img src=x onerror="window.__hit=1"><b>x</b>';
    const p = await open({
      get_status: [{ ok: { ...SIGNED_IN, walletAddress: markup, tier: markup } }],
      get_leaderboard: [{ ok: [{ rank: 1, walletAddress: markup, points: 1, jobsDone: 1 }] }],
    });
    const v = await p.view();
    assert.equal(v.wallet, markup);
    assert.equal(v.tier, markup);
    assert.equal(v.leaderboard.length, 1);
    assert.equal(v.elementsInValues, 0);
    assert.equal(await p.page.evaluate(() => window.__hit), undefined);
  });
});

describe('sign-in', () => {
  test('pending, then failed: the error shows until the next refresh', async () => {
    const p = await open({
      get_status: [{ ok: SIGNED_OUT }],
      get_leaderboard: [{ ok: [] }],
      login: [{ pending: true }],
    });
    await p.click('#signin');
    let v = await p.view();
    assert.equal(v.signin, 'Signing in\u2026');
    assert.equal(v.signinDisabled, true);

    await p.answer('login', { error: '<b>denied</b>' });
    v = await p.view();
    assert.equal(v.stateLine, 'Sign-in failed: <b>denied</b>');
    assert.equal(v.elementsInValues, 0);
    assert.equal(v.signin, 'Sign in with Google');
    assert.equal(v.signinDisabled, false);
    // No refresh follows a failed sign-in.
    assert.equal((await p.calls()).filter((c) => c.cmd === 'get_status').length, 1);

    await p.tick();
    assert.equal((await p.view()).stateLine, 'Signed out');
  });

  test('successful: the refresh that follows shows the signed-in view', async () => {
    const p = await open({
      get_status: [{ ok: SIGNED_OUT }],
      get_leaderboard: [{ ok: [] }],
      login: [{ ok: null }],
    });
    await p.script('get_status', [{ ok: SIGNED_IN }]);
    await p.click('#signin');
    const v = await p.view();
    assert.equal(v.authHidden, true);
    assert.equal(v.statsHidden, false);
    assert.equal(v.status, 'Earning');
    assert.equal(v.signin, 'Signing in\u2026');
    assert.equal(v.signinDisabled, true);
    assert.deepEqual((await p.calls()).map((c) => c.cmd),
      ['get_status', 'get_leaderboard', 'login', 'get_status']);
  });
});

describe('pause', () => {
  for (const [name, refreshed, want] of [
    ['the refresh after it agrees', true, 'Resume'],
    ['the tray flipped the flag in between', false, 'Pause'],
  ]) {
    test(`a click sets the button from the reply at once; ${name}`, async () => {
      const p = await open({
        get_status: [{ ok: SIGNED_IN }, { pending: true }],
        get_leaderboard: [{ ok: [] }],
        toggle_pause: [{ ok: true }],
      });
      await p.click('#pause');
      assert.equal((await p.view()).pause, 'Resume');
      await p.answer('get_status', { ok: { ...SIGNED_IN, paused: refreshed } });
      assert.equal((await p.view()).pause, want);
    });
  }

  test('a failed toggle is logged and still refreshes', async () => {
    const p = await open({
      get_status: [{ ok: SIGNED_IN }, { ok: { ...SIGNED_IN, paused: true } }],
      get_leaderboard: [{ ok: [] }],
      toggle_pause: [{ error: 'state not managed' }],
    });
    await p.click('#pause');
    assert.deepEqual(p.consoleErrors, ['toggle_pause failed state not managed']);
    const v = await p.view();
    assert.equal(v.pause, 'Resume');
    assert.equal(v.status, 'Paused');
  });
});

describe('layout', () => {
  test('at the window width of 420 px a full wallet address stays whole inside its card, apart from its label', async () => {
    const address = '0x1c80904704daf23b4f286a0b9110b55bb6a416f7';
    const p = await open({
      get_status: [{ ok: { ...SIGNED_IN, walletAddress: address } }],
      get_leaderboard: [{ ok: ROWS }],
    });
    await p.page.setViewportSize({ width: 420, height: 640 });
    const layout = await p.page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const wallet = document.getElementById('wallet');
      const card = document.getElementById('stats').getBoundingClientRect();
      const box = wallet.getBoundingClientRect();
      const label = wallet.previousElementSibling.getBoundingClientRect();
      return {
        width,
        scrollWidth: document.documentElement.scrollWidth,
        tooWide: [...document.querySelectorAll('body *')]
          .filter((el) => {
            const r = el.getBoundingClientRect();
            return r.width > 0 && (r.left < 0 || r.right > width);
          })
          .map((el) => el.id || el.tagName.toLowerCase()),
        wallet: wallet.textContent,
        inCard: box.left >= card.left && box.right <= card.right,
        lines: (() => {
          const text = document.createRange();
          text.selectNodeContents(wallet);
          return text.getClientRects().length;
        })(),
        gap: box.left - label.right,
      };
    });
    assert.equal(layout.width, 420);
    assert.deepEqual(layout.tooWide, []);
    assert.equal(layout.scrollWidth, layout.width);
    assert.equal(layout.wallet, address);
    assert.equal(layout.inCard, true);
    // It wraps there, and still keeps clear of "Wallet".
    assert.ok(layout.lines > 1, `the address takes ${layout.lines} line(s)`);
    assert.ok(layout.gap >= 8, `${layout.gap} px between the label and the address`);
  });
});

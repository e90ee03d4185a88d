// A user's session with the real Linux client, in chromium: the launch URL,
// login, connect in both route modes, a download through the tunnel, the
// China-route switch while connected, disconnect, logout and exit. The browser
// runs where the user's machine would be: the client's pages and the test web
// hosts are forwarded to its loopback (tests/browser/run.sh makes the layout).
// Usage: node run.js, with the environment set by run.sh:
//   LAUNCH_URL, ACCOUNT, PASSWORD_FILE, WEB (the host outside China),
//   CHINA_WEB (the host in China), CLIENT_PID, DEVSERVER_PID, SHOTS (screenshot directory),
//   ALLOWANCE (the account's test traffic in bytes)
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '../../third_party/npm/node_modules/playwright-core'));
const { ACTIONS, strangerSite } = require('../ui/stranger.js');

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error('missing ' + name);
  return v;
};
const LAUNCH_URL = env('LAUNCH_URL');
const ACCOUNT = env('ACCOUNT');
const PASSWORD = fs.readFileSync(env('PASSWORD_FILE'), 'utf8').trim();
const WEB = env('WEB');
const CHINA_WEB = env('CHINA_WEB');
const CLIENT_PID = Number(env('CLIENT_PID'));
const DEVSERVER_PID = Number(env('DEVSERVER_PID'));
const SHOTS = env('SHOTS');
const ALLOWANCE = Number(env('ALLOWANCE'));
const BASE = 'http://127.0.0.1:51943';
const API = '/?n=Velmar.client.tevWebView.WebView.';
const WRONG = '邮箱与密码不匹配，请重新输入';
// How each web host sees the client: through a VPN server, or directly.
const VIA_IN = '100.64.1.1';
const VIA_OUT = '100.64.2.1';
const DIRECT = '10.200.0.2';
const DOWNLOAD = 4000000;

let passed = 0;
let failed = 0;
let broken = '';

function check(cond, what) {
  if (!cond) throw new Error(what);
}

// The steps build on each other: after a failed one the rest are reported
// as not run (and fail the run).
async function test(name, fn) {
  if (broken) {
    failed++;
    console.log(`FAIL ${name}: not run (after "${broken}")`);
    return;
  }
  const started = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    broken = name;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, name + '.png') });
const srcOf = (page, sel) => page.getAttribute(sel, 'src');

// Bytes of a figure of the transfer panel ("953.67 MB", "1.00 GB").
function bytesOf(text) {
  const m = /^([0-9.]+) (KB|MB|GB)$/.exec(text.trim());
  if (!m) throw new Error('not a figure: ' + text);
  return Number(m[1]) * { KB: 1024, MB: 1048576, GB: 1073741824 }[m[2]];
}

// The status the main page shows, as the user sees it: the image and which
// of the three buttons shows. The page follows the client by itself.
const SHOWN = {
  Connected: { img: 'StatusConnected.png', button: '.BtnStop' },
  Connecting: { img: 'StatusConnecting.png', button: '.BtnStarting' },
  DisConnected: { img: 'StatusDisConnected.png', button: '.BtnStart' },
};
async function waitForStatus(page, status, timeout = 90000) {
  const { img, button } = SHOWN[status];
  await until(page, ({ img, button }) => {
    const i = document.querySelector('.StatusImg');
    const b = document.querySelector(button);
    const shown = ['.BtnStart', '.BtnStarting', '.BtnStop'].filter((s) => {
      const e = document.querySelector(s);
      return e && e.offsetParent !== null;
    });
    return !!(i && i.src.endsWith('/' + img) && b && shown.length === 1 && shown[0] === button);
  }, { img, button }, timeout, 'status ' + status);
}

// Polls fn(arg) in the page until it is true; the page may load itself
// again meanwhile (it follows the client's status).
async function until(page, fn, arg, timeout, what) {
  const end = Date.now() + timeout;
  let last = '';
  for (;;) {
    try {
      if (await page.evaluate(fn, arg)) return;
    } catch (e) {
      last = e.message;  // a page that went away under the check
    }
    if (Date.now() > end) throw new Error(`no ${what} within ${timeout} ms ${last}`);
    await page.waitForTimeout(200);
  }
}

// Whether the page's switch says traffic to China goes through the tunnel.
async function chinaRouted(page) {
  const img = await srcOf(page, '.BtnInChinaSpread');
  if (img.endsWith('/BtnConnected.png')) return true;
  if (img.endsWith('/BtnDisConnect.png')) return false;
  throw new Error('switch image ' + img);
}

// The address a web host saw this browser come from (its /peer answer),
// fetched in a tab of the user's browser.
async function peerOf(ctx, host) {
  const tab = await ctx.newPage();
  try {
    const r = await tab.goto(host + '/peer');
    check(r.status() === 200, host + '/peer answered ' + r.status());
    return (await tab.textContent('body')).trim();
  } finally {
    await tab.close();
  }
}

// Whether a process runs (an ended one that its parent has not yet collected
// does not).
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch (e) {
    return false;
  }
}

// The expected ways for both hosts in a mode.
async function checkWays(ctx, china) {
  const out = await peerOf(ctx, WEB);
  check(out === VIA_OUT, 'the host outside China saw ' + out);
  const cn = await peerOf(ctx, CHINA_WEB);
  check(cn === (china ? VIA_IN : DIRECT),
    `the host in China saw ${cn} (China through the tunnel: ${china})`);
}

// What the client's main page holds for the browser's secret: logged in or
// not, the status and the China-route choice.
async function stateSeen(ctx) {
  const secret = (await ctx.cookies(BASE)).find((c) => c.name.startsWith('pallowinToken'));
  const r = await new Promise((resolve, reject) => {
    const req = http.request(BASE + API + 'ConnectPage',
      { headers: secret ? { Cookie: secret.name + '=' + secret.value } : {} }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location, body }));
      });
    req.on('error', reject);
    req.end();
  });
  if (r.status !== 200) return `status ${r.status} ${r.location || ''}`;
  const status = /judgeStatus\((\{[^)]*\})\)/.exec(r.body);
  return status ? status[1] : 'no status in the page';
}

// Each of the thirteen tried by the stranger's page in a tab of the user's
// browser, which holds the secret: a form post and a link are refused in the
// browser's sight; the answer to an image is hidden from the page, so for it
// the request has gone out and ended. The client's state stays as it was
// after every try.
async function strangerCannotDrive(ctx) {
  const before = await stateSeen(ctx);
  check(before.includes('"ConnectStatus"'), 'logged in at the start: ' + before);
  const site = await strangerSite(BASE);
  const other = `http://127.0.0.1:${site.address().port}/`;
  const tab = await ctx.newPage();
  try {
    for (const [name] of ACTIONS) {
      const ours = (r) => r.url().startsWith(BASE + API + name);
      for (const how of ['form', 'link', 'image']) {
        const url = `${other}${how}/${name}`;
        if (how === 'image') {
          const done = Promise.race([tab.waitForEvent('requestfinished', ours),
            tab.waitForEvent('requestfailed', ours)]);
          await tab.goto(url);
          await done;
        } else {
          await tab.goto(url);
          const [nav] = await Promise.all([
            tab.waitForNavigation(),
            how === 'form' ? tab.evaluate(() => document.getElementById('f').submit()) : tab.click('#link'),
          ]);
          check(ours(nav.request()), `${name} ${how} went to ${nav.url()}`);
          check(nav.status() === 403, `${name} ${how} answered ${nav.status()}`);
        }
        const now = await stateSeen(ctx);
        check(now === before, `after the ${how} of ${name} the state changed: ${before} -> ${now}`);
      }
    }
    check(running(CLIENT_PID), 'the client ended');
  } finally {
    await tab.close();
    site.close();
  }
}

async function main() {
  fs.mkdirSync(SHOTS, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pallowin-browser-'));
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      env: { ...process.env, TMPDIR: tmp },
    });
    const ctx = await browser.newContext({ viewport: { width: 690, height: 590 }, acceptDownloads: true });
    ctx.setDefaultTimeout(15000);
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => {
      errors.push('dialog: ' + d.message());
      d.dismiss();
    });
    await session(ctx, page);
    await test('no script error or alert on the pages', async () => {
      check(errors.length === 0, errors.join('; '));
    });
  } catch (e) {
    failed++;
    console.log('FAIL setup: ' + e.message);
  } finally {
    if (browser) await browser.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

async function session(ctx, page) {
  let china;  // the route choice the page shows
  let left;   // the figure of the transfer panel, in bytes

  await test('the launch URL opens the login page through the forwarded port', async () => {
    // As the program opens it on a desktop: a local page (of the form
    // zulWebBrowser::RedirectPageHtml writes) that moves on to the launch URL;
    // the launch takes that load from a file's origin and moves on to the
    // root from its own page.
    const launchPage = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pallowin-launch-')), 'launch.html');
    fs.writeFileSync(launchPage, '<!DOCTYPE html>\n<html>\n<head><meta charset="utf-8">' +
      '<meta name="referrer" content="no-referrer"></head>\n' +
      `<body><script>location.replace(${JSON.stringify(LAUNCH_URL)})</script></body>\n</html>\n`, { mode: 0o600 });
    try {
      await page.goto('file://' + launchPage);
      await page.waitForURL(BASE + '/');
    } finally {
      fs.rmSync(path.dirname(launchPage), { recursive: true, force: true });
    }
    check(page.url() === BASE + '/', 'address after the launch: ' + page.url());
    await page.waitForSelector('.LoginForm');
    await page.waitForSelector('.InitWrapper', { state: 'hidden', timeout: 5000 });
    await shot(page, 'login');
  });

  await test('a wrong password shows the account service\'s text', async () => {
    await page.fill('#Name', ACCOUNT);
    await page.fill('#Pass', PASSWORD + 'x');
    const answered = page.waitForResponse((r) => r.url().endsWith('LoginAction'));
    await page.click('.LoginBtn');
    const r = await answered;
    check(r.status() === 500 && (await r.text()) === WRONG, 'login answered ' + r.status());
    await page.waitForFunction((t) => $('.ErrorWrapper').text() === t && $('.ErrorWrapper').is(':visible'), WRONG);
    await shot(page, 'login-wrong-password');
    check(page.url().startsWith(BASE + '/') && await page.$('.LoginForm'), 'left the login page');
  });

  await test('login goes to the main page, disconnected, with the account\'s traffic', async () => {
    await page.fill('#Pass', PASSWORD);
    await Promise.all([page.waitForNavigation(), page.click('.LoginBtn')]);
    await page.waitForSelector('.MainBoard');
    await waitForStatus(page, 'DisConnected', 5000);
    await page.waitForFunction(() => $('.TransferInfo .DataLeft').length === 1);
    left = bytesOf(await page.textContent('.TransferInfo .DataLeft'));
    check(Math.abs(left - ALLOWANCE) < 0.01 * 1048576, `figure ${left} for an allowance of ${ALLOWANCE}`);
    china = await chinaRouted(page);
    await page.click('.Menu');
    check(await page.textContent('.UserInfo') === ACCOUNT, 'user shown in the menu');
    await page.click('.CloseMenu');
    await shot(page, 'main-disconnected');
  });

  await test('through the forwarded port the control server still refuses other callers', async () => {
    const secret = (await ctx.cookies(BASE)).find((c) => c.name.startsWith('pallowinToken'));
    check(secret, 'no secret in the browser');
    const cookie = secret.name + '=' + secret.value;
    for (const [what, headers] of [
      ['no secret', {}],
      ['another host', { Cookie: cookie, Host: 'evil.example:51943' }],
      ['another site', { Cookie: cookie, Origin: 'http://evil.example' }],
      ['a link in another program', { Cookie: cookie, 'Sec-Fetch-Site': 'none' }],
    ]) {
      const status = await new Promise((resolve, reject) => {
        const req = http.request(BASE + API + 'ConnectAction', { method: 'POST', headers }, (res) => {
          res.resume();
          resolve(res.statusCode);
        });
        req.on('error', reject);
        req.end();
      });
      check(status === 403, what + ': status ' + status);
    }
    await page.reload();
    await waitForStatus(page, 'DisConnected', 5000);
  });

  await test('a page of another origin cannot drive any of the thirteen (disconnected)', async () => {
    await strangerCannotDrive(ctx);
    await page.reload();
    await waitForStatus(page, 'DisConnected', 5000);
  });

  await test('connect: the status image and buttons follow, traffic takes the tunnel', async () => {
    const posted = page.waitForRequest((r) => r.url().endsWith(API + 'ConnectAction'));
    await page.click('.BtnStart');
    check((await posted).method() === 'POST', 'connect posted');
    await waitForStatus(page, 'Connected');
    check(await chinaRouted(page) === china, 'route choice kept');
    await checkWays(ctx, china);
    await shot(page, 'main-connected-' + (china ? 'all' : 'not-china'));
  });

  await test('a download through the tunnel: the transfer panel drops', async () => {
    const tab = await ctx.newPage();
    try {
      await tab.goto(WEB + '/');
      check((await tab.textContent('#peer')) === VIA_OUT, 'the web host page saw ' + await tab.textContent('#peer'));
      await shot(tab, 'web-host');
      const [download] = await Promise.all([tab.waitForEvent('download'), tab.click('#small')]);
      const file = await download.path();
      check(fs.statSync(file).size === DOWNLOAD, 'downloaded ' + fs.statSync(file).size + ' bytes');
    } finally {
      await tab.close();
    }
    // The servers count each second; the panel shows the account's figure at
    // its next load.
    let now = left;
    for (let i = 0; i < 30 && left - now < DOWNLOAD; i++) {
      await page.waitForTimeout(1000);
      await page.reload();
      await page.waitForSelector('.TransferInfo .DataLeft');
      now = bytesOf(await page.textContent('.TransferInfo .DataLeft'));
    }
    // A figure is rounded to 0.01 MB.
    check(left - now >= DOWNLOAD - 0.01 * 1048576, `figure ${left} -> ${now} after ${DOWNLOAD} bytes`);
    left = now;
    await waitForStatus(page, 'Connected', 5000);
    await shot(page, 'main-after-download');
  });

  await test('a page of another origin cannot drive any of the thirteen (connected)', async () => {
    await strangerCannotDrive(ctx);
    await waitForStatus(page, 'Connected', 5000);
  });

  await test('the China-route switch while connected reconnects with the other choice', async () => {
    const next = !china;
    const posted = page.waitForRequest((r) => r.url().includes('SetIsChinaNotRouteAction'));
    await page.click('.BtnLink');
    const req = await posted;
    check(req.method() === 'POST' && req.url() === BASE + API + 'SetIsChinaNotRouteAction&isChinaRoute=' + next,
      'switch sent ' + req.method() + ' ' + req.url());
    // The action answers once the new connection is up; the page may have
    // followed the status to a new load before that, which ends the request
    // in the page (not in the client): what the user sees is checked below.
    await until(page, (want) => {
      const img = document.querySelector('.BtnInChinaSpread');
      return !!(img && img.src.endsWith(want));
    }, next ? '/BtnConnected.png' : '/BtnDisConnect.png', 60000, 'switch image');
    await waitForStatus(page, 'Connected');
    china = next;
    await checkWays(ctx, china);
    await shot(page, 'main-connected-' + (china ? 'all' : 'not-china'));
  });

  await test('disconnect: the status image and buttons follow, traffic goes directly', async () => {
    const posted = page.waitForRequest((r) => r.url().endsWith(API + 'DisconnectAction'));
    await page.click('.BtnStop');
    check((await posted).method() === 'POST', 'disconnect posted');
    await waitForStatus(page, 'DisConnected', 60000);
    check(await peerOf(ctx, WEB) === DIRECT, 'the host outside China is reached directly');
    check(await peerOf(ctx, CHINA_WEB) === DIRECT, 'the host in China is reached directly');
    await shot(page, 'main-disconnected-again');
  });

  await test('connect in the other route mode, through a while of 连接中', async () => {
    check(await chinaRouted(page) === china, 'the switch kept the choice');
    // The servers hold still for a moment, so the page shows the connecting
    // state (a first connect keeps trying for a few seconds).
    process.kill(DEVSERVER_PID, 'SIGSTOP');
    try {
      await page.click('.BtnStart');
      await waitForStatus(page, 'Connecting', 4000);
      await shot(page, 'main-connecting');
    } finally {
      process.kill(DEVSERVER_PID, 'SIGCONT');
    }
    await waitForStatus(page, 'Connected');
    await checkWays(ctx, china);
  });

  await test('logout disconnects and shows the login page', async () => {
    await page.click('.Menu');
    await Promise.all([page.waitForNavigation(), page.click('.LinkWrapper a[href$="LogoutAction"]')]);
    await page.waitForSelector('.LoginForm');
    check(await page.$('.InitWrapper.HideInitWrapper'), 'splash hidden after logout');
    check(await peerOf(ctx, WEB) === DIRECT, 'the tunnel is down after logout');
    await shot(page, 'logout');
  });

  await test('exit ends the client', async () => {
    const answer = await page.evaluate((url) => new Promise((resolve) => {
      $.ajax({ type: 'POST', url, complete: (xhr) => resolve(xhr.status) });
    }), API + 'ExitAction');
    check(answer === 200 || answer === 0, 'exit answered ' + answer);
    let alive = true;
    for (let i = 0; i < 100 && alive; i++) {
      await page.waitForTimeout(200);
      alive = running(CLIENT_PID);
    }
    check(!alive, 'the client still runs');
    const r = await page.goto(BASE + '/').then(() => 'loaded', (e) => e.message);
    check(r !== 'loaded', 'the pages still answer');
  });
}

main();

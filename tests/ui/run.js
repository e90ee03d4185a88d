// Browser tests of the login page, the main page and the transfer panel, run
// against pallowin-pagedemo (the real control server with sample records).
// Usage: node run.js <pallowin-pagedemo> <screenshot dir>
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '../../third_party/npm/node_modules/playwright-core'));
const { ACTIONS, strangerSite } = require('./stranger.js');

const [demoPath, shotDir] = process.argv.slice(2);
const API = '/?n=Velmar.client.tevWebView.WebView.';
const WRONG = '邮箱与密码不匹配，请重新输入';
let base = '';
let passed = 0;
let failed = 0;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One request outside the browser; answers {status, headers, body}.
function request(url, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}
const get = (url) => request(url);

// The server's secret cookie ("name=value"). The server hands it out only for
// a launch code: the demo prints one launch URL at start, as the client opens
// the browser with one; whoever holds the secret may ask for more.
let tokenCookie = '';
async function exchangeLaunchUrl(url) {
  const r = await get(url);
  const set = (r.headers['set-cookie'] || []).find((c) => c.startsWith('pallowinToken'));
  if (r.status !== 302 || !set) throw new Error('launch refused: ' + r.status + ' ' + JSON.stringify(r.headers));
  tokenCookie = set.split(';')[0];
}
async function newLaunchUrl() {
  const r = await request(base + '/?n=Velmar.client.tevWebView.tevPageDemo.PageDemo.LaunchUrl',
    { method: 'POST', headers: { Cookie: tokenCookie } });
  if (r.status !== 200) throw new Error('launch URL refused: ' + r.status + ' ' + r.body);
  return JSON.parse(r.body).url;
}

// The first line "launch: <URL>" of the demo's standard output.
function firstLaunchUrl(child) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error('no launch URL from the page demo')), 10000);
    child.stdout.on('data', (d) => {
      seen += d;
      const m = /^launch: (\S+)$/m.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error('page demo exited with ' + code)));
  });
}

async function waitForServer(child) {
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error('page demo exited with ' + child.exitCode);
    try {
      await get(base + '/zulViewResource/Main.css');
      return;
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('page demo did not start');
}

// The demo's scenario: which user record, status and answers the next pages use.
async function select(params) {
  const q = new URLSearchParams(params).toString();
  const r = await request(base + '/?n=Velmar.client.tevWebView.tevPageDemo.PageDemo.Select&' + q,
    { method: 'POST', headers: { Cookie: tokenCookie } });
  if (r.status !== 200) throw new Error('select failed: ' + r.status + ' ' + r.body);
}

// A time zone in which the local hour is `hour` now (for the day/night switch).
function zoneForHour(hour) {
  let offset = hour - new Date().getUTCHours();
  if (offset < -12) offset += 24;
  if (offset > 14) offset -= 24;
  return offset === 0 ? 'Etc/GMT' : offset > 0 ? 'Etc/GMT-' + offset : 'Etc/GMT+' + -offset;
}

// Names the step of a test whose wait fails.
async function step(name, promise) {
  try {
    return await promise;
  } catch (e) {
    throw new Error(name + ': ' + e.message);
  }
}

function check(cond, what) {
  if (!cond) throw new Error(what);
}

// PALLOWIN_UI_ONLY=<regular expression> runs only the tests whose names match.
const only = process.env.PALLOWIN_UI_ONLY ? new RegExp(process.env.PALLOWIN_UI_ONLY) : null;

async function test(name, fn) {
  if (only && !only.test(name)) return;
  const started = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

async function main() {
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  const child = spawn(demoPath, [`127.0.0.1:${port}`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const launched = firstLaunchUrl(child);
  launched.catch(() => {});
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pallowin-ui-'));
  let browser;
  try {
    await waitForServer(child);
    await exchangeLaunchUrl(await launched);
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      // launch() gives every run a fresh profile directory of its own; ours keeps
      // the browser's temporary files out of the shared /tmp.
      env: { ...process.env, TMPDIR: userDataDir },
    });
    await runTests(browser);
  } catch (e) {
    failed++;
    console.log('FAIL setup: ' + e.message);
  } finally {
    if (browser) await browser.close();
    child.kill('SIGTERM');
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

// opts: browser context options; opts.dialogs, when given, collects the texts of
// alerts instead of counting them as page errors; opts.stranger: the browser
// never loads a launch URL (it holds no secret). Every other browser starts as
// the window does: with a fresh launch URL, exchanged for the secret.
async function withPage(opts, fn) {
  const { dialogs, stranger, ...contextOpts } = opts;
  const ctx = await browser_.newContext({ viewport: { width: 690, height: 590 }, ...contextOpts });
  ctx.setDefaultTimeout(8000);
  const page = await ctx.newPage();
  if (!stranger) {
    // The context's own request client shares the browser's cookies; it does
    // not follow the redirect, so no page of the previous scenario loads.
    // (The first test opens a launch URL in the page itself.)
    const r = await ctx.request.get(await newLaunchUrl(), { maxRedirects: 0 });
    check(r.status() === 302 && r.headers().location === '/', 'launch answered ' + r.status());
    check((await ctx.cookies()).some((c) => c.name.startsWith('pallowinToken')), 'no secret after the launch');
  }
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => {
    if (dialogs) dialogs.push(d.message());
    else errors.push('dialog: ' + d.message());
    d.dismiss();
  });
  try {
    await fn(page);
    check(errors.length === 0, 'page errors: ' + errors.join('; '));
  } finally {
    await ctx.close();
  }
}
let browser_;

const shot = (page, name) => page.screenshot({ path: path.join(shotDir, name + '.png') });
const visible = (page, sel) => page.isVisible(sel);
const srcOf = (page, sel) => page.getAttribute(sel, 'src');

// One try of the stranger's page at `other` in `page`: a form post and a link
// are refused in the browser's sight; the answer to an image is hidden from
// the page (the browser blocks a refused plain-text answer for an image), so
// for it the request has gone out and ended. The caller checks the state.
async function strangerTries(page, other, how, name) {
  const url = `${other}${how}/${name}`;
  const ours = (r) => r.url().startsWith(base + API + name);
  if (how === 'image') {
    const done = Promise.race([page.waitForEvent('requestfinished', ours),
      page.waitForEvent('requestfailed', ours)]);
    await page.goto(url);
    await step(`${name} image`, done);
    return;
  }
  await page.goto(url);
  const [nav] = await step(`${name} ${how}`, Promise.all([
    page.waitForNavigation(),
    how === 'form' ? page.evaluate(() => document.getElementById('f').submit()) : page.click('#link'),
  ]));
  check(ours(nav.request()), `${name} ${how} went to ${nav.url()}`);
  check(nav.request().method() === (how === 'form' ? 'POST' : 'GET'), `${name} ${how} method`);
  check(nav.status() === 403, `${name} ${how} answered ${nav.status()}`);
}

// The demo's state as the window sees it.
async function stateSeen() {
  const r = await request(base + API + 'ConnectPage', { headers: { Cookie: tokenCookie } });
  if (r.status !== 200) return 'status ' + r.status;
  const status = /judgeStatus\((\{[^)]*\})\)/.exec(r.body);
  return status ? status[1] : 'no status in the page';
}

async function runTests(browser) {
  browser_ = browser;

  await test('a launch URL lets the browser in once; without it only a page to open the program', async () => {
    await select({ user: 'none' });
    const url = await newLaunchUrl();
    await withPage({ stranger: true }, async (page) => {
      await page.goto(url);
      check(page.url() === base + '/', 'address after the launch: ' + page.url());
      await page.waitForSelector('.LoginForm');
      const cookies = await page.context().cookies();
      check(cookies.length === 1 && cookies[0].httpOnly && cookies[0].sameSite === 'Strict',
        'cookie: ' + JSON.stringify(cookies.map((c) => ({ ...c, value: '…' }))));
    });
    await withPage({ stranger: true }, async (page) => {
      const r = await page.goto(url);
      check(r.status() === 403, 'second use: ' + r.status());
      check((await page.textContent('body')).includes('请打开Pallowin加速器'), 'open-the-program text');
      check((await page.context().cookies()).length === 0, 'a used code gave a cookie');
      await page.goto(base + '/');
      check(!(await page.$('.LoginForm')), 'login form shown without the secret');
      await shot(page, 'open-the-program');
    });
  });

  await test('a page of another origin cannot drive any of the thirteen', async () => {
    await select({ user: 'paid', status: 'DisConnected', china: 'false' });
    const before = await stateSeen();
    check(before.includes('"DisConnected"') && before.includes('"IsChinaRoute":false'), 'start: ' + before);
    const site = await strangerSite(base);
    const other = `http://127.0.0.1:${site.address().port}/`;
    try {
      // The victim's browser holds the secret (it came in through a launch URL).
      await withPage({}, async (page) => {
        for (const [name] of ACTIONS) {
          for (const how of ['form', 'link', 'image']) {
            await strangerTries(page, other, how, name);
            const now = await stateSeen();
            check(now === before, `after the ${how} of ${name} the state changed: ${before} -> ${now}`);
          }
        }
        // A link opened from a mail or chat program: no site at all.
        const typed = await page.goto(base + API + 'LogoutAction');
        check(typed.status() === 403, 'typed action answered ' + typed.status());
        check((await page.textContent('body')).includes('窗口中操作'), 'outside text');
      });
    } finally {
      site.close();
    }
    const after = await stateSeen();
    check(after === before, 'state changed: ' + before + ' -> ' + after);
  });

  await test('login page shows its splash, then the splash fades', async () => {
    await select({ user: 'none' });
    await withPage({}, async (page) => {
      // The splash fades 1.5 s after the document is ready: look before the images load.
      await page.goto(base + '/', { waitUntil: 'domcontentloaded' });
      check(await page.title() === 'Pallowin加速器', 'title');
      check(await visible(page, '.InitWrapper'), 'splash visible at load');
      await page.waitForFunction(() => document.querySelector('.InitWrapper img').complete);
      await shot(page, 'login-splash');
      check((await srcOf(page, '.InitWrapper img')).endsWith('/InitBg.png'), 'splash image');
      await page.waitForSelector('.InitWrapper', { state: 'hidden', timeout: 4000 });
      check(await visible(page, '.LoginForm'), 'form visible');
      check(await page.getAttribute('#Name', 'placeholder') === '邮箱', 'name placeholder');
    });
    await withPage({}, async (page) => {
      await page.goto(base + API + 'LoginPage&HideInitWrapper=true');
      check(!(await visible(page, '.InitWrapper')), 'splash hidden by HideInitWrapper');
    });
  });

  await test('login page by night and by day', async () => {
    await select({ user: 'none' });
    await withPage({ timezoneId: zoneForHour(23) }, async (page) => {
      await page.goto(base + API + 'LoginPage&HideInitWrapper=true');
      await page.waitForLoadState('load');
      check((await srcOf(page, '.LoginBg')).endsWith('/LoginNight.png'), 'night background');
      check((await srcOf(page, '.Layout .LoginLogo')).endsWith('/LogoLoginNight.png'), 'night logo');
      await shot(page, 'login-night');
    });
    await withPage({ timezoneId: zoneForHour(12) }, async (page) => {
      await page.goto(base + API + 'LoginPage&HideInitWrapper=true');
      await page.waitForLoadState('load');
      check((await srcOf(page, '.LoginBg')).endsWith('/LoginDay.png'), 'day background');
      check((await srcOf(page, '.Layout .LoginLogo')).endsWith('/LogoLogin.png'), 'day logo');
      check((await srcOf(page, '.InitWrapper img')).endsWith('/InitBg.png'), 'splash image kept');
      await shot(page, 'login-day');
    });
    await select({ user: 'paid', status: 'DisConnected' });
    await withPage({ timezoneId: zoneForHour(12) }, async (page) => {
      await page.goto(base + '/');
      await page.waitForSelector('.MainBoard');
      check(!(await page.$eval('html', (e) => e.classList.contains('Day'))), 'main page keeps its colours by day');
    });
  });

  await test('empty fields are refused in the page and nothing is sent', async () => {
    await select({ user: 'none' });
    await withPage({}, async (page) => {
      const posts = [];
      page.on('request', (r) => r.method() === 'POST' && posts.push(r.url()));
      await page.goto(base + API + 'LoginPage&HideInitWrapper=true');
      await page.click('.LoginBtn');
      await page.waitForSelector('.ErrorWrapper', { state: 'visible' });
      check(await page.textContent('.ErrorWrapper') === '请输入用户名', 'user name message');
      await page.fill('#Name', 'someone@example.com');
      await page.click('.LoginBtn');
      await page.waitForFunction(() => $('.ErrorWrapper').text() === '请输入密码');
      check(posts.length === 0, 'requests were sent: ' + posts.join(' '));
      await page.waitForSelector('.ErrorWrapper', { state: 'hidden', timeout: 6000 });
    });
  });

  await test('a failed login shows the server text in the form', async () => {
    await select({ user: 'none', loginFail: WRONG });
    await withPage({}, async (page) => {
      await page.goto(base + API + 'LoginPage&HideInitWrapper=true');
      await page.fill('#Name', 'someone@example.com');
      await page.fill('#Pass', 'wrong');
      await page.focus('#Pass');
      check(await page.getAttribute('#Pass', 'name') === 'Password', 'field name');
      check(await page.$eval('#Pass', (e) => e.parentNode.classList.contains('InputWrapperFocus')),
        'focused input marked');
      await page.keyboard.press('Enter');
      await page.waitForFunction((t) => $('.ErrorWrapper').text() === t, WRONG);
      check(await visible(page, '.ErrorWrapper'), 'message visible');
      await shot(page, 'login-error');
      check(!(await page.$eval('.LoginBtn', (e) => e.hasAttribute('disabled'))), 'button enabled again');
    });
  });

  await test('a good login goes to the main page', async () => {
    await select({ user: 'none', loginFail: '', loginUser: 'paid' });
    await withPage({}, async (page) => {
      await page.goto(base + API + 'LoginPage&HideInitWrapper=true');
      await page.fill('#Name', 'someone@example.com');
      await page.fill('#Pass', 'secret');
      await Promise.all([page.waitForNavigation(), page.click('.LoginBtn')]);
      await page.waitForSelector('.MainBoard');
      check(page.url().includes('ConnectPage'), 'url ' + page.url());
    });
  });

  const states = [
    { status: 'Connected', img: 'StatusConnected.png', shown: ['.BtnStop'], hidden: ['.BtnStart', '.BtnStarting'] },
    { status: 'Connecting', img: 'StatusConnecting.png', shown: ['.BtnStarting'], hidden: ['.BtnStart', '.BtnStop'] },
    { status: 'DisConnecting', img: 'StatusDisConnecting.png', shown: ['.BtnStarting'], hidden: ['.BtnStart', '.BtnStop'] },
    { status: 'DisConnected', img: 'StatusDisConnected.png', shown: ['.BtnStart'], hidden: ['.BtnStop', '.BtnStarting'] },
  ];
  for (const s of states) {
    await test(`main page in state ${s.status}`, async () => {
      await select({ user: 'paid', status: s.status, china: 'false', version: '47' });
      await withPage({}, async (page) => {
        await page.goto(base + '/');
        await page.waitForSelector('.MainBoard');
        check((await srcOf(page, '.StatusImg')).endsWith('/' + s.img), 'status image');
        for (const sel of s.shown) check(await visible(page, sel), sel + ' should show');
        for (const sel of s.hidden) check(!(await visible(page, sel)), sel + ' should be hidden');
        check(!(await visible(page, '.ErrorMsg')), 'ErrorMsg hidden');
        check(!(await visible(page, '.ErrorBox')), 'no error box');
        check(!(await visible(page, '.UpdateBox')), 'no update box');
        check(await page.evaluate(() => judgeStatus({ ConnectStatus: 'Unknown', LastError: '' })) ===
          'ConnectStatus not expected', 'unexpected status refused');
        check((await srcOf(page, '.StatusImg')).endsWith('/' + s.img), 'image kept after refusal');
        await page.waitForLoadState('networkidle');
        await shot(page, 'main-' + s.status);
      });
    });
  }

  await test('page buttons post with the secret, other callers are refused', async () => {
    await select({ user: 'paid', status: 'DisConnected' });
    const connect = base + API + 'ConnectAction';
    for (const [what, headers] of [
      ['no secret', {}],
      ['another host', { Cookie: tokenCookie, Host: 'evil.example' }],
      ['another site', { Cookie: tokenCookie, Origin: 'http://evil.example' }],
      ['a link in another program', { Cookie: tokenCookie, 'Sec-Fetch-Site': 'none' }],
    ]) {
      const r = await request(connect, { method: 'POST', headers });
      check(r.status === 403, what + ': status ' + r.status);
      check(!r.body.includes(tokenCookie.split('=')[1]), what + ': the secret in the body');
    }
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      check(await visible(page, '.BtnStart'), 'still disconnected after the refusals');
      const posted = page.waitForRequest((r) => r.url().endsWith('ConnectAction') && r.method() === 'POST');
      await page.click('.BtnStart');
      check((await (await posted).response()).status() === 302, 'the page\'s own post is served');
      check(await page.$eval('.BtnStart', (e) => e.hasAttribute('disabled')), 'button marked disabled');
      await page.reload();
      await page.waitForSelector('.BtnStop', { state: 'visible' });
      check((await srcOf(page, '.StatusImg')).endsWith('/StatusConnected.png'), 'connected after the click');
    });
  });

  await test('the last error shows in the error box, the login error does not', async () => {
    const text = '连接失败：<b>"网络"</b>';
    await select({ user: 'paid', status: 'DisConnected', error: text });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      await page.waitForSelector('.ErrorBox', { state: 'visible' });
      check(await page.textContent('.ErrorBox .UpdateContent') === text, 'error text');
      await shot(page, 'main-error');
      await page.click('.Confirm');
      await page.waitForSelector('.ErrorBox', { state: 'hidden' });
    });
    await select({ user: 'paid', status: 'DisConnected', error: WRONG });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      await page.waitForLoadState('load');
      await page.waitForTimeout(500);
      check(!(await visible(page, '.ErrorBox')), 'no box for the login error');
    });
  });

  await test('the China-route switch posts the opposite choice', async () => {
    for (const [china, next, img, nextImg] of [
      ['true', 'false', 'BtnConnected.png', 'BtnDisConnect.png'],
      ['false', 'true', 'BtnDisConnect.png', 'BtnConnected.png'],
    ]) {
      await select({ user: 'paid', status: 'DisConnected', china });
      await withPage({}, async (page) => {
        await page.goto(base + '/');
        check(await page.getAttribute('.BtnLink', 'data-url') ===
          API + 'SetIsChinaNotRouteAction&isChinaRoute=' + next, 'data-url for ' + china);
        check((await srcOf(page, '.BtnInChinaSpread')).endsWith('/' + img), 'image for ' + china);
        if (china === 'true') {
          await page.waitForLoadState('networkidle');
          await shot(page, 'main-china-route');
        }
        const posted = page.waitForRequest((r) => r.url().includes('SetIsChinaNotRouteAction'));
        await page.click('.BtnLink');
        const req = await step('switch post', posted);
        check(req.method() === 'POST', 'switch sent ' + req.method());
        check(req.url() === base + API + 'SetIsChinaNotRouteAction&isChinaRoute=' + next, 'switch sent ' + req.url());
        const answer = await step('switch answer', req.response());
        check(answer.status() === 302, 'switch answered ' + answer.status());
        const seen = await stateSeen();
        check(seen.includes('"IsChinaRoute":' + next), 'state after the switch: ' + seen);
        await page.reload();
        check((await srcOf(page, '.BtnInChinaSpread')).endsWith('/' + nextImg), 'image after the switch from ' + china);
        check(await page.getAttribute('.BtnLink', 'data-url') ===
          API + 'SetIsChinaNotRouteAction&isChinaRoute=' + china, 'data-url after the switch from ' + china);
      });
    }
  });

  await test('the menu opens and closes', async () => {
    await select({ user: 'paid', status: 'DisConnected', username: 'a<b>@example.com' });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      check(!(await visible(page, '.LinkWrapper')), 'menu closed at load');
      await page.click('.Menu');
      check(await visible(page, '.LinkWrapper'), 'menu open');
      check(await visible(page, '.CloseMenu') && !(await visible(page, '.Menu')), 'close icon shown');
      check(await page.textContent('.UserInfo') === 'a<b>@example.com', 'user name as text');
      await page.click('.UserInfo');
      check(await visible(page, '.LinkWrapper'), 'click in the panel keeps it open');
      await shot(page, 'main-menu');
      await page.click('.CloseMenu');
      check(!(await visible(page, '.LinkWrapper')) && await visible(page, '.Menu'), 'closed by icon');
      await page.click('.Menu');
      await page.mouse.click(600, 500);
      check(!(await visible(page, '.LinkWrapper')), 'closed by a click outside');
      await page.click('.BtnQAInChinaSpread');
      await page.waitForSelector('.BoxWrapper', { state: 'visible' });
      await page.waitForTimeout(600);
      await shot(page, 'main-help');
      await page.click('.UpgradeBtn');
      await page.waitForSelector('.BoxWrapper', { state: 'hidden' });
    });
  });

  await test('every link and data-url of the pages names an action the server answers', async () => {
    const targets = new Set();
    const collect = (page) => page.$$eval('a[href^="/?n="], [data-url]', (els) =>
      els.map((e) => e.getAttribute('data-url') || e.getAttribute('href')));
    await select({ user: 'none' });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      (await collect(page)).forEach((t) => targets.add(t));
    });
    await select({ user: 'paid', status: 'DisConnected', version: '48' });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      (await collect(page)).forEach((t) => targets.add(t));
    });
    check(targets.size >= 10, 'targets found: ' + [...targets].join(' '));
    for (const t of targets) {
      await select({ user: 'paid', status: 'DisConnected' });
      const r = await request(base + t, { method: 'POST', headers: { Cookie: tokenCookie } });
      check(r.status === 200 || r.status === 302, t + ': ' + r.status + ' ' + r.body);
    }
  });

  await test('menu entries and the web site link come back to the window', async () => {
    await select({ user: 'paid', status: 'DisConnected' });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      await page.click('.Menu');
      await Promise.all([page.waitForNavigation(), page.click('text=获得流量')]);
      await page.waitForSelector('.MainBoard');
      check(new URL(page.url()).pathname === '/', 'back at the root: ' + page.url());
    });
    await select({ user: 'none' });
    await withPage({}, async (page) => {
      await page.goto(base + API + 'LoginPage&HideInitWrapper=true');
      await Promise.all([page.waitForNavigation(), page.click('.HomePageLink')]);
      await page.waitForSelector('.LoginForm');
    });
  });

  await test('the update box shows for a newer version only', async () => {
    await select({ user: 'paid', status: 'DisConnected', version: '48', showUpdate: 'true' });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      check(await visible(page, '.UpdateBox'), 'update box for 48');
      await shot(page, 'main-update');
      const answered = page.waitForResponse((r) => r.url().endsWith(API + 'HideUpdate'));
      await page.click('.NoUpdate');
      check(!(await visible(page, '.UpdateBox')), 'hidden after 暂不更新');
      const answer = await step('暂不更新 answer', answered);
      check(answer.request().method() === 'POST' && answer.status() === 200,
        '暂不更新 answered ' + answer.request().method() + ' ' + answer.status());
    });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      check(!(await visible(page, '.UpdateBox')), 'postponed offer stays hidden');
    });
    await select({ user: 'paid', status: 'DisConnected', version: '47', showUpdate: 'true' });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      check(!(await visible(page, '.UpdateBox')), 'no update box for 47');
    });
  });

  const panels = [
    { user: 'limitless', data: '无限流量', notice: '.MonthByteNotice', no: '.NoByteNotice' },
    { user: 'paidEmpty', data: '0M', notice: '.MonthByteNotice', no: '.NoByteNotice' },
    { user: 'neverPaid', data: '0M', notice: '.NoByteNotice', no: '.MonthByteNotice' },
    { user: 'expired', data: '953.67 MB', notice: '.NoByteNotice', no: '.MonthByteNotice' },
    { user: 'trial', data: '1.40 GB', notice: null, no: '.NoByteNotice' },
  ];
  for (const p of panels) {
    await test(`transfer panel for a ${p.user} user`, async () => {
      await select({ user: p.user, status: 'DisConnected' });
      await withPage({}, async (page) => {
        const reload = page.waitForResponse((r) => r.url().includes('GetTransferHtml'));
        await page.goto(base + '/');
        check((await reload).status() === 200, 'panel reload answered');
        await page.waitForLoadState('networkidle');
        check(await page.textContent('.TransferInfo .DataLeft') === p.data, 'data left');
        if (p.notice) check(await visible(page, '.TransferInfo ' + p.notice), p.notice + ' shown');
        check(!(await visible(page, '.TransferInfo ' + p.no)), p.no + ' not shown');
        if (p.notice === '.NoByteNotice') {
          check((await page.textContent('.NoByteNotice')).startsWith('没有流量啦！'), 'notice text');
        }
        await shot(page, 'transfer-' + p.user);
      });
    });
  }

  await test('the transfer panel reloads every 60 seconds', async () => {
    await select({ user: 'paid', status: 'DisConnected' });
    await withPage({}, async (page) => {
      // The page's timers run on a clock that stands still until the test moves it.
      const start = Date.now();
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 1000);
      const reloads = [];
      page.on('response', (r) => r.url().includes('GetTransferHtml') && reloads.push(r.status()));
      const first = page.waitForResponse((r) => r.url().includes('GetTransferHtml'));
      await page.goto(base + '/');
      await step('reload at load', first);
      await page.waitForFunction(() => $('.TransferInfo .DataLeft').text() === '50.00 GB');
      // The account changes on the server; the panel shows it at the next reload only.
      await select({ user: 'paidEmpty', status: 'DisConnected' });
      await page.clock.runFor(59000);
      await page.waitForTimeout(500);
      check(reloads.length === 1, 'reloads before a minute: ' + reloads.length);
      check(await page.textContent('.TransferInfo .DataLeft') === '50.00 GB', 'panel changed early');
      const second = page.waitForResponse((r) => r.url().includes('GetTransferHtml'));
      await page.clock.runFor(1000);
      check((await step('reload after a minute', second)).status() === 200, 'second reload answered');
      await page.waitForFunction(() => $('.TransferInfo .DataLeft').text() === '0M');
      const third = page.waitForResponse((r) => r.url().includes('GetTransferHtml'));
      await page.clock.runFor(60000);
      await step('reload after two minutes', third);
      await page.waitForTimeout(300);
      check(reloads.length === 3 && reloads.every((s) => s === 200), 'reloads: ' + JSON.stringify(reloads));
    });
  });

  await test('a failing panel reload shows the server text in an alert', async () => {
    await select({ user: 'paid', status: 'DisConnected', transferError: 'account service unreachable' });
    const dialogs = [];
    await withPage({ dialogs }, async (page) => {
      await page.goto(base + '/');
      await page.waitForFunction(() => $('.TransferInfo .DataLeft').length === 1);
      for (let i = 0; i < 50 && dialogs.length === 0; i++) await page.waitForTimeout(100);
      check(dialogs.length === 1 && dialogs[0] === 'account service unreachable',
        'alerts: ' + JSON.stringify(dialogs));
      check((await page.textContent('.TransferInfo .DataLeft')) === '50.00 GB', 'panel kept');
    });
  });

  await test('a changed password on the web sends the panel back to the login page', async () => {
    await select({ user: 'paid', status: 'DisConnected', transferMsg: WRONG });
    await withPage({}, async (page) => {
      await page.goto(base + '/');
      await page.waitForURL(/LoginPage&HideInitWrapper=true/, { timeout: 5000 });
      await page.waitForSelector('.LoginForm');
    });
  });
}

main();

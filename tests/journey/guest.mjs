// The guest's browser in the journey test: Debian's Chromium, headless, driven
// over its DevTools protocol by puppeteer-core. Run it in the guest's network
// namespace:
//
//   node guest.mjs --start URL --policy N --login onekey|account
//                  [--user NAME --password PASSWORD [--wrong-password PASSWORD]]
//                  --outside URL --expect TEXT --shots DIR --name NAME
//
// It opens the start page, expects to land on the login page of policy N,
// logs in (first with the wrong password when one is given, and expects the
// refusal), expects "You are online", then loads the outside page and expects
// its text (the whole text of its body). Screenshots go to DIR as
// NAME-login.png, NAME-refused.png, NAME-online.png and NAME-outside.png.
// Each step prints one line, the start page's first answer and the outside
// page with the address the browser connected to ("start 302 via ADDRESS",
// "outside via ADDRESS"); a failure prints "FAIL: why" and exits with
// status 1.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const opt = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const kWaitMs = 20000;

function fail(why) {
  console.log(`FAIL: ${why}`);
  process.exitCode = 1;
  throw new Error(why);
}

// The element once a page (reloading itself meanwhile) shows it.
async function waitFor(page, selector) {
  const end = Date.now() + kWaitMs;
  for (;;) {
    try {
      const el = await page.$(selector);
      if (el) return el;
    } catch {
      // the page is being replaced; look again
    }
    if (Date.now() > end) fail(`no ${selector} on ${page.url()} within ${kWaitMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function result(page) {
  await waitFor(page, '#result');
  return page.$eval('#result', (e) => ({ code: e.dataset.code, text: e.textContent }));
}

async function submit(page, form) {
  await Promise.all([page.waitForNavigation({ timeout: kWaitMs }), page.click(`${form} button[type=submit]`)]);
}

async function shot(page, what) {
  const file = path.join(opt.shots, `${opt.name}-${what}.png`);
  await page.screenshot({ path: file });
  console.log(`screenshot ${file}`);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'journey-profile-'));
const args = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
  // plain http:// stays plain: the portal's answers are what is tested
  '--disable-features=HttpsUpgrades',
];
if (process.getuid() === 0) args.push('--no-sandbox');
// JOURNEY_NETLOG=FILE: the browser's network log, to see its connections
if (process.env.JOURNEY_NETLOG) args.push(`--log-net-log=${process.env.JOURNEY_NETLOG}`, '--net-log-capture-mode=Everything');
args.push('about:blank');

let browser;
try {
  fs.mkdirSync(opt.shots, { recursive: true });
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium', ignoreDefaultArgs: true, args, pipe: true,
    defaultViewport: { width: 720, height: 620 },
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(kWaitMs);

  const first = await page.goto(opt.start, { timeout: kWaitMs });
  // the address the browser connected to for its first answer (the portal's
  // redirect, which answers in the outside host's name)
  const hop = first && (first.request().redirectChain()[0] || first.request()).response();
  console.log(`start ${hop && hop.status()} via ${hop && hop.remoteAddress().ip}`);
  const landed = new URL(page.url());
  if (landed.pathname !== '/authManage/webpage_showpic.html') fail(`not sent to the login page: ${page.url()}`);
  console.log(`login page ${page.url()}`);
  const id = page.url().match(/[?&]ID=(\d+)/);
  if (!id || id[1] !== opt.policy) fail(`login page of policy ${id && id[1]}, not ${opt.policy}`);
  const type = await (await waitFor(page, 'form#login')).evaluate((f) => f.dataset.type);
  if (type !== opt.login) fail(`a login form for ${type}, not ${opt.login}`);
  await shot(page, 'login');

  if (opt.login === 'account') {
    if (opt['wrong-password']) {
      await page.type('#user', opt.user);
      await page.type('#password', opt['wrong-password']);
      await submit(page, 'form#login');
      const r = await result(page);
      if (r.code !== '3') fail(`the wrong password got result ${r.code}: ${r.text}`);
      console.log(`refused ${r.code} ${r.text}`);
      await shot(page, 'refused');
    }
    // the refusal shows the form again, the user name kept
    await waitFor(page, 'form#login');
    const kept = await page.$eval('#user', (e) => e.value);
    if (opt['wrong-password'] && kept !== opt.user) fail(`the user name "${kept}" after the refusal`);
    if (!kept) await page.type('#user', opt.user);
    await page.type('#password', opt.password);
  }
  await submit(page, 'form#login');
  const r = await result(page);
  if (r.code !== '0') fail(`login result ${r.code}: ${r.text}`);
  console.log(`online ${r.code} ${r.text}`);
  const next = await page.$eval('#next', (a) => a.href).catch(() => '');
  console.log(`next ${next}`);
  await shot(page, 'online');

  const reached = await page.goto(opt.outside, { timeout: kWaitMs });
  const outside = (await page.evaluate(() => document.body.innerText)).trim();
  if (outside !== opt.expect) fail(`the outside page shows "${outside}" at ${page.url()}`);
  console.log(`outside ${page.url()} ${outside}`);
  console.log(`outside via ${reached && reached.remoteAddress().ip}`);
  await shot(page, 'outside');
} catch (e) {
  if (!process.exitCode) console.log(`FAIL: ${e.message}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
}

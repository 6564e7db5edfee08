// The login frame, the lock-out and the page frame in headless chromium:
//   node login_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR MODE URL
// MODE "password": the console asks for the password "Correct horse 1" (MaxFailAttempt 3,
// LockTime 15). MODE "open": no password is set, and the banner holds the hostile value.
const [nodeModules, supportDir, outDir, mode, url] = process.argv.slice(2);
const harness = require(supportDir + '/console_browser.cjs');
const b = harness(nodeModules, outDir);
const password = 'Correct horse 1';

async function checkFrame(page, what) {
  // Font Awesome draws the sidebar icons: they take room only when its font and styles loaded.
  await page.waitForSelector('#sidebar-menu:not(.hidden) .sidebar-icon');
  const widths = await page.$$eval('#sidebar-menu > li', (items) =>
    items.filter((i) => i.offsetParent !== null)
      .map((i) => i.querySelector('.sidebar-icon').getBoundingClientRect().width));
  b.check(widths.length > 10 && widths.every((w) => w > 0), what + ': sidebar icons without width: ' + widths);
  const shown = await page.$$eval('#sidebar-menu > li', (items) =>
    items.filter((i) => i.offsetParent !== null).map((i) => i.textContent.trim()));
  b.check(shown.includes('Restart Service'), what + ': "Restart Service" is not shown');
  b.check(!shown.includes('Apply Configuration & Restart Service'), what + ': the pending item is shown');
  b.check(await page.$eval('#agent-name', (e) => !/vexlo/i.test(e.textContent)),
          what + ': the product word is still in the agent name');
  b.expectNoErrors(page, what);
}

async function passwordRun() {
  const page = await b.newPage();
  await b.open(page, url + '/auth/login', 'login page');
  b.check(await page.evaluate(() => document.activeElement && document.activeElement.id) === 'username',
          'the user name does not have the focus');
  b.check(await page.$eval('#submit', (s) => s.disabled), 'submit is enabled without a user name');
  await page.type('#username', 'qorth');
  b.check(await page.$eval('#submit', (s) => !s.disabled && s.classList.contains('active')),
          'submit stays disabled with a user name');
  await b.screenshot(page, 'login');

  await page.type('#password', 'wrong');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#submit')]);
  b.check(page.url().endsWith('/auth/login?failed'), 'a wrong password led to ' + page.url());
  b.check(await page.$eval('#notification-failed-login', (n) => n.offsetParent !== null &&
          n.textContent.includes('Incorrect username and / or password supplied.')),
          'the failure notice is not shown');
  b.expectNoErrors(page, 'failed page');
  await b.screenshot(page, 'login-failed');

  // The right password (the count goes back to 1) opens the frame.
  await b.login(page, url, 'qorth', password);
  b.check(page.url() === url + '/status', 'the log-in led to ' + page.url());
  await checkFrame(page, 'frame after the log-in');
  b.check(!(await page.$('.loopback-notice')), 'the loopback notice shows although a password is set');
  await b.screenshot(page, 'frame');

  // Three wrong passwords from another browser lock the console.
  const other = await b.newPage();
  for (let i = 0; i < 3; ++i) {
    await b.login(other, url, 'qorth', 'wrong ' + i);
  }
  b.check(other.url().endsWith('/auth/login?locked'), 'the third failure led to ' + other.url());
  const notice = await other.$eval('#notification-failed-locked', (n) =>
    n.offsetParent !== null ? n.textContent : '');
  b.check(notice.includes('Try after 14 minutes and'), 'the lock notice reads: ' + notice);
  b.check(await other.$eval('#username', (i) => i.disabled) && await other.$eval('#password', (i) => i.disabled),
          'the inputs are not disabled while locked');
  b.expectNoErrors(other, 'locked page');
  await b.screenshot(other, 'login-locked');
}

async function openRun() {
  const page = await b.newPage();
  await b.open(page, url + '/status', 'frame without a password');
  await checkFrame(page, 'frame without a password');
  await b.expectShownAsText(page, '.loopback-notice', 'answers this machine only until a password is set',
                           'loopback notice');
  await b.expectShownAsText(page, '#main', harness.hostile, 'banner');
  await b.screenshot(page, 'frame-open');
}

b.finish(mode === 'password' ? passwordRun : openRun);

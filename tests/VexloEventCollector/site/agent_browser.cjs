// The real agent's console in headless chromium: the status page with a hostile managed
// configuration name, and a restart through the sidebar that brings the browser back to the
// console of the next run.
//   node agent_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL PASSWORD HOSTILE
const [nodeModules, supportDir, outDir, url, password, hostile] = process.argv.slice(2);
const b = require(supportDir + '/console_browser.cjs')(nodeModules, outDir);

async function run() {
  const page = await b.newPage();
  await b.login(page, url, 'qorth', password);
  b.check(page.url() === url + '/', 'the log-in led to ' + page.url());
  b.expectNoErrors(page, 'status page after the log-in');
  await b.open(page, url + '/', 'status page at /');
  const labels = await page.$$eval('.table-agent-status > tbody > tr > td:first-child',
                                   (cells) => cells.map((c) => c.textContent.trim()));
  b.check(labels.slice(0, 11).join('|') ===
          'Agent Name|Version|Build ID|Architecture Type|Machine|Current User|OS Version|' +
          'Current Time|Build Date|OpenSSL Version|Managed Configuration Status',
          'status labels: ' + labels.join('|'));
  await b.expectShownAsText(page, '.vamc-status', hostile, 'managed configuration name');
  await b.screenshot(page, 'agent-status');

  await b.open(page, url + '/restart', 'restart confirmation');
  await b.screenshot(page, 'agent-restart-confirm');

  // The sidebar's item posts the session's token.
  await b.open(page, url + '/', 'status page before the restart');
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    page.click('#sidebar-menu li.service-action.applied a'),
  ]);
  b.check((await page.content()).includes('Applying Settings!'), 'the restart page is not shown');
  await b.screenshot(page, 'agent-restarting');
  // The waiting page sends the browser back to "/" after its first wait; the new run asks for
  // the password again.
  const back = url + '/auth/login';
  const deadline = Date.now() + 120000;  // generous: the machine may be busy
  while (page.url() !== back && Date.now() < deadline) {
    if (page.url().startsWith('chrome-error:')) {
      // The waiting page goes back after a fixed first wait; on a busy machine the new run may
      // not listen yet, and the browser shows its error page: a user reloads "/".
      await page.goto(url + '/', { waitUntil: 'load' }).catch(() => {});
    }
    await new Promise((done) => setTimeout(done, 200));
  }
  b.check(page.url() === back, 'not back on the console of the new run: ' + page.url());
  await page.waitForSelector('#username');
  page.consoleErrors.length = 0;  // requests the stopping run refused while it went down
  await b.login(page, url, 'qorth', password);
  b.check(page.url() === url + '/', 'the log-in of the new run led to ' + page.url());
  b.expectNoErrors(page, 'status page of the new run');
}

b.finish(run);

// The access, heartbeat and certificate pages of the real agent in headless chromium:
//   node access_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL
// The agent starts without a console password. The page scripts switch their fields, a form
// posted after another page was opened is refused, and a password set on the access page and
// applied through the restart asks for a log-in in the next run, where it logs in.
const [nodeModules, supportDir, outDir, url] = process.argv.slice(2);
const b = require(supportDir + '/console_browser.cjs')(nodeModules, outDir);
const password = 'New pass 42';

const disabled = (page, selector) => page.$eval(selector, (e) => e.disabled);

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
}

async function accessScripts(page) {
  await b.open(page, url + '/remote', 'access page');
  b.check(await disabled(page, '#RestrictIP'), 'RestrictIP is enabled with Restrict off');
  await page.click('#Restrict');
  b.check(!(await disabled(page, '#RestrictIP')), 'checking Restrict leaves RestrictIP disabled');
  await page.click('#Restrict');
  b.check(await disabled(page, '#RestrictIP'), 'unchecking Restrict leaves RestrictIP enabled');
  b.check(await disabled(page, '#MaxFailAttempt') && await disabled(page, '#Locktime'),
          'the lock-out fields are enabled with AccessKey off');
  await page.click('#AccessKey');
  b.check(!(await disabled(page, '#MaxFailAttempt')) && !(await disabled(page, '#Locktime')),
          'checking AccessKey leaves the lock-out fields disabled');
  await page.click('#AccessKey');
  b.check(await disabled(page, '#MaxFailAttempt'), 'unchecking AccessKey leaves them enabled');
  await page.click('#AccessKeyAuth_EYE');
  b.check(await page.$eval('#AccessKeyAuth', (e) => e.type) === 'text', 'the eye does not show the password');
  await page.click('#AccessKeyAuth_EYE');
  b.expectNoErrors(page, 'access page scripts');
  await b.screenshot(page, 'remote');
}

async function heartbeatScripts(page) {
  await b.open(page, url + '/agentlog', 'heartbeat page');
  await page.select('#HeartbeatFrequency', 'Custom');
  b.check(!(await disabled(page, '#HeartbeatFrequency_custom')), '"Custom" leaves the minutes disabled');
  b.check(!(await disabled(page, '#HeartBeatFileExport')), '"Custom" leaves the export disabled');
  await page.select('#HeartbeatFrequency', '0');
  b.check(await disabled(page, '#HeartbeatFrequency_custom') && await disabled(page, '#HeartBeatFileExport') &&
          await disabled(page, '#HeartBeatOutputPath'), '"Disabled" leaves a heartbeat field enabled');
  await page.select('#HeartbeatFrequency', '60');
  b.check(await disabled(page, '#HeartBeatOutputPath'), 'the path is enabled with the export unchecked');
  await page.click('#HeartBeatFileExport');
  b.check(!(await disabled(page, '#HeartBeatOutputPath')), 'checking the export leaves the path disabled');
  b.expectNoErrors(page, 'heartbeat page scripts');
  await b.screenshot(page, 'agentlog');
}

async function staleForm(page, other) {
  // The same session shows the page again elsewhere: the form it showed first no longer verifies.
  await b.open(other, url + '/certificate', 'certificate page');
  await b.screenshot(other, 'certificate');
  await b.open(page, url + '/remote', 'access page shown first');
  await b.open(other, url + '/remote', 'access page shown again');
  await page.bringToFront();
  await submitAndWait(page, '#ui_submit');
  b.check(await page.$eval('#main', (e) => e.textContent.includes(
    'The posted form does not verify with the generated form, please try again')),
          'a stale access form was not refused');
  b.expectNoErrors(page, 'stale form');
}

async function passwordAndRestart(page) {
  await b.open(page, url + '/remote', 'access page for the password');
  await page.click('#AccessKey');
  await page.type('#AccessKeyAuth', password);
  await submitAndWait(page, '#ui_submit');
  b.check(await page.$eval('#main', (e) => e.textContent.includes('Configuration Settings updated successfully')),
          'the password was not saved');
  b.expectNoErrors(page, 'password saved');
  await b.screenshot(page, 'remote-saved');

  // The sidebar's pending item posts the restart.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                     page.$eval('li.service-action:not(.hidden) form.restart-form', (f) => f.submit())]);
  b.check(await page.$eval('body', (e) => e.textContent.includes('Applying Settings!')),
          'the restart did not show the waiting page');

  // The next run asks for a log-in; the page polls while the agent starts again.
  const deadline = Date.now() + 90000;
  let asked = false;
  while (!asked && Date.now() < deadline) {
    try {
      await page.goto(url + '/status', { waitUntil: 'load' });
      asked = page.url().startsWith(url + '/auth/login');
    } catch (e) {
      // The console is between runs.
    }
    if (!asked) await new Promise((done) => setTimeout(done, 500));
  }
  page.consoleErrors.length = 0;
  b.check(asked, '"/status" of the next run led to ' + page.url());
  await b.login(page, url, 'qorth', password);
  // The agent's site shows its status page at "/".
  b.check(page.url() === url + '/' && await page.$eval('#main', (e) => e.textContent.includes('Agent Status')),
          'the new password led to ' + page.url());
  b.expectNoErrors(page, 'log-in with the new password');
  await b.screenshot(page, 'status-after-password');
}

b.finish(async () => {
  const page = await b.newPage();
  await accessScripts(page);
  await heartbeatScripts(page);
  const other = await page.browserContext().newPage();
  b.watch(other);
  await staleForm(page, other);
  await other.close();
  await passwordAndRestart(page);
});

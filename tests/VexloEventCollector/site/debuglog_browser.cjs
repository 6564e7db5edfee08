// The debug-log page of the real agent in headless chromium:
//   node debuglog_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL DEFAULT_FOLDER HOSTILE_FOLDER
// The agent starts without a console password. A form posted after the page was opened again is
// refused; a capture started from the page into the default folder runs until it is stopped; a
// capture into a folder with a hostile name shows that name in the log messages as text.
const [nodeModules, supportDir, outDir, url, defaultFolder, hostileFolder] = process.argv.slice(2);
const b = require(supportDir + '/console_browser.cjs')(nodeModules, outDir);

const mainText = (page) => page.$eval('#main', (e) => e.textContent);
const disabled = (page, selector) => page.$eval(selector, (e) => e.disabled);

async function submitAndWait(page) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#ui_start_log')]);
}

async function staleForm(page, other) {
  await b.open(page, url + '/vexlolog', 'debug log page shown first');
  await b.open(other, url + '/vexlolog', 'debug log page shown again');
  await page.bringToFront();
  await submitAndWait(page);
  b.check((await mainText(page)).includes(
    'The posted form does not verify with the generated form, please try again'),
          'a stale debug log form was not refused');
  b.check((await mainText(page)).includes('Start Debug Log') ||
          (await page.$eval('#ui_start_log', (e) => e.value)) === 'Start Debug Log',
          'a stale form started a capture');
  b.expectNoErrors(page, 'stale form');
  await b.screenshot(page, 'vexlolog-stale');
}

// Starts a capture into `folder` for a minute, then stops it from the page.
async function startAndStop(page, folder, what) {
  await b.open(page, url + '/vexlolog', what + ': page');
  await page.$eval('#debug_output_path', (e, value) => { e.value = value; }, folder);
  await page.select('#debug_output_duration', '1');
  await submitAndWait(page);
  b.check((await mainText(page)).includes('Debug log is running and will finish in'),
          what + ': no running notice: ' + (await mainText(page)));
  b.check((await page.$eval('#ui_start_log', (e) => e.value)) === 'Stop Debug Log',
          what + ': the button does not stop the capture');
  b.check(await disabled(page, '#debug_output_path') && await disabled(page, '#debug_output_duration'),
          what + ': the fields stay enabled while the capture runs');
  b.expectNoErrors(page, what + ': running');
  await b.screenshot(page, 'vexlolog-' + what + '-running');
  await submitAndWait(page);
  b.check((await page.$eval('#ui_start_log', (e) => e.value)) === 'Start Debug Log',
          what + ': the capture did not stop');
  b.expectNoErrors(page, what + ': stopped');
}

b.finish(async () => {
  const page = await b.newPage();
  await b.open(page, url + '/vexlolog', 'debug log page');
  b.check((await page.$eval('#debug_output_path', (e) => e.value)) === defaultFolder,
          'the path does not default to ' + defaultFolder);
  b.check((await page.$eval('#ui_start_log', (e) => e.value)) === 'Start Debug Log',
          'a capture runs before any was started');
  await b.screenshot(page, 'vexlolog');

  const other = await page.browserContext().newPage();
  b.watch(other);
  await staleForm(page, other);
  await other.close();

  await startAndStop(page, defaultFolder, 'default');
  await startAndStop(page, hostileFolder, 'hostile');
  await b.expectShownAsText(page, '.debug-log-messages', 'Debug log started at ' + hostileFolder,
                            'hostile folder in the log messages');
  await b.screenshot(page, 'vexlolog-hostile-stopped');
});

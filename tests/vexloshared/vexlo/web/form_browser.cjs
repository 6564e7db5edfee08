// Drives Debian's chromium (headless) through the demo form of form_browser_test.cpp:
//   node form_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL
// as the tests' browser runner calls every script; it needs nothing of the console's module in
// SUPPORT_DIR. Prints one line per failed check and exits 1 when any failed.
const [nodeModules, , outDir, url] = process.argv.slice(2);
const puppeteer = require(nodeModules + '/puppeteer-core');

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}

// Puppeteer gives up on a launch, a navigation or a wait after 30 s; a loaded two-core machine
// can need more than that, so every wait gets two minutes.
const patience = 120000;

function watch(page, errors) {
  page.setDefaultTimeout(patience);
  // A browser asks for /favicon.ico on its own; the demo site has none.
  page.on('console', (m) => {
    const where = m.location().url || '';
    if (m.type() === 'error' && !where.endsWith('/favicon.ico')) {
      errors.push('console: ' + m.text() + ' (' + where + ')');
    }
  });
  page.on('pageerror', (e) => errors.push('page error: ' + e.message));
  page.on('requestfailed', (r) => errors.push('request failed: ' + r.url()));
}

(async () => {
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: patience,
    acceptInsecureCerts: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    watch(page, errors);
    await page.goto(url + '/demo', { waitUntil: 'load' });
    // The tree appears only when jQuery and jsTree loaded and ran.
    await page.waitForSelector('#events .jstree-anchor');
    check(errors.length === 0, 'errors while loading the form: ' + errors.join(' | '));
    const oldCopy = await page.content();

    const notes = '</textarea><script>window.injected = 1</script>';
    await page.type('#name', 'Ada <admin>');
    await page.type('#notes', notes);
    await page.click('#enabled');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#save')]);
    const saved = await page.$eval('body', (b) => b.innerText);
    check(saved.includes('Saved: Ada <admin>'), 'no success notice after the submit: ' + saved);
    check(await page.$eval('#notes', (t) => t.value) === notes,
          'the text area does not show the posted text');
    check(await page.evaluate(() => window.injected === undefined),
          'posted markup ran in the page');
    check(await page.$eval('#enabled', (c) => c.checked), 'the check box lost its posted state');
    await page.screenshot({ path: outDir + '/form-saved.png', fullPage: true });

    // A second copy of the page as it was first served, submitted after the first one.
    const second = await browser.newPage();
    const secondErrors = [];
    watch(second, secondErrors);
    await second.goto(url + '/jstree_style.min.css', { waitUntil: 'load' });
    await second.setContent(oldCopy, { waitUntil: 'load' });
    await second.type('#name', 'Mallory');
    await Promise.all([second.waitForNavigation({ waitUntil: 'load' }), second.click('#save')]);
    const refused = await second.$eval('body', (b) => b.innerText);
    check(refused.includes(
              'The posted form does not verify with the generated form, please try again'),
          'the old copy was not refused: ' + refused);
    check(!refused.includes('Saved: Mallory'), 'the old copy was saved');
    await second.screenshot({ path: outDir + '/form-refused.png', fullPage: true });
  } catch (e) {
    failures.push('browser run failed: ' + e.message);
  } finally {
    await browser.close();
  }
  for (const f of failures) console.log(f);
  process.exit(failures.length === 0 ? 0 : 1);
})();

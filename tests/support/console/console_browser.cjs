// The browser side of the console's tests: Debian's chromium, headless, driven through
// puppeteer-core. A test script requires this module with the node_modules folder:
//   const console_ = require(SUPPORT + '/console_browser.cjs')(NODE_MODULES, OUTPUT_DIR);
// and ends with `console_.finish()`, which prints one line per failed check and sets the exit
// code. Only loopback addresses are ever opened.
module.exports = function (nodeModules, outDir) {
  const puppeteer = require(nodeModules + '/puppeteer-core');
  const failures = [];
  let browser = null;

  function check(ok, what) {
    if (!ok) failures.push(what);
  }

  // Puppeteer gives up on a launch, a navigation or a wait after 30 s; a loaded two-core machine
  // can need more than that, so every wait gets two minutes.
  const patience = 120000;

  // Console errors, uncaught page errors and failed requests of a page, collected as they come.
  function watch(page) {
    page.setDefaultTimeout(patience);
    const errors = [];
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push('console: ' + m.text() + ' (' + (m.location().url || '') + ')');
    });
    page.on('pageerror', (e) => errors.push('page error: ' + e.message));
    page.on('requestfailed', (r) => errors.push('request failed: ' + r.url() + ' ' + (r.failure() || {}).errorText));
    page.on('response', (r) => {
      if (r.status() >= 400) errors.push('answer ' + r.status() + ': ' + r.url());
    });
    page.consoleErrors = errors;
    return page;
  }

  async function launch() {
    browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: patience,
      acceptInsecureCerts: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
    });
    return browser;
  }

  // A page in a context of its own (its own cookies), watched.
  async function newPage() {
    const context = await browser.createBrowserContext();
    return watch(await context.newPage());
  }

  // Opens `url` and fails the run on any error the page raised while loading.
  async function open(page, url, what) {
    page.consoleErrors.length = 0;
    await page.goto(url, { waitUntil: 'load' });
    expectNoErrors(page, what || url);
  }

  function expectNoErrors(page, what) {
    check(page.consoleErrors.length === 0, what + ': ' + page.consoleErrors.join(' | '));
    page.consoleErrors.length = 0;
  }

  // Posts the login form and waits for the page it leads to.
  async function login(page, url, user, password) {
    await open(page, url + '/auth/login');
    await page.type('#username', user);
    await page.type('#password', password);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#submit')]);
  }

  async function screenshot(page, name) {
    await page.screenshot({ path: outDir + '/' + name + '.png', fullPage: true });
  }

  // A hostile value must show as the very text it is, and run nothing.
  async function expectShownAsText(page, selector, text, what) {
    const shown = await page.$eval(selector, (e) => e.textContent);
    check(shown.includes(text), what + ': "' + text + '" not shown as text in ' + selector + ': ' + shown);
    check(await page.evaluate(() => window.__xss === undefined), what + ': injected markup ran');
  }

  async function finish(run) {
    try {
      await launch();
      await run();
    } catch (e) {
      failures.push('browser run failed: ' + (e && e.stack ? e.stack : e));
    } finally {
      if (browser) await browser.close();
    }
    for (const f of failures) console.log(f);
    process.exit(failures.length === 0 ? 0 : 1);
  }

  return { check, watch, newPage, open, expectNoErrors, login, screenshot, expectShownAsText, finish };
};

// The hostile value the console's tests place where outside text is shown.
module.exports.hostile = '"><img src=x onerror="window.__xss=1">&\'\u00e9';

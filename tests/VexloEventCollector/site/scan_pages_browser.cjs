// The scan directive pages of the real agent in headless chromium:
//   node scan_pages_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL TREE
// The agent starts without directives. The run adds a registry directive with a custom schedule
// and a hostile key path on "/setrim", opens it again with Modify, and opens the file directive
// form, adds a file directive, and deletes it while a second session has it open for a change,
// whose save must not bring it back; it saves a screenshot of every page.
const [nodeModules, supportDir, outDir, url, tree] = process.argv.slice(2);
const harness = require(supportDir + '/console_browser.cjs');
const b = harness(nodeModules, outDir);

const hostile = '<img src=x onerror="window.__xss=1">';
const hostilePath = 'SOFTWARE\\' + hostile + '\\*';

// Presses a submit button and waits for the page the post leads to.
async function press(page, selector, what) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  b.expectNoErrors(page, what);
}

// The custom schedule input: [shown, enabled, value].
async function customInput(page) {
  return page.$eval('input[name=custom_schedule]',
                    (i) => [!i.classList.contains('hidden'), !i.disabled, i.value]);
}

async function noScriptRan(page, what) {
  b.check(await page.evaluate(() => window.__xss === undefined), what + ': the injected markup ran');
}

async function scheduleToggles(page, what) {
  b.check((await customInput(page)).slice(0, 2).join() === 'false,false',
          what + ': the custom input is shown or enabled at first: ' + await customInput(page));
  await page.select('select[name=schedule]', '@custom');
  b.check((await customInput(page)).slice(0, 2).join() === 'true,true',
          what + ': "Custom" does not show and enable the input: ' + await customInput(page));
  for (const other of ['@hourly', '@midnight']) {
    await page.select('select[name=schedule]', other);
    b.check((await customInput(page)).slice(0, 2).join() === 'false,false',
            what + ': ' + other + ' leaves the input shown or enabled: ' + await customInput(page));
  }
}

async function run() {
  const page = await b.newPage();
  await b.open(page, url + '/rim', 'registry list');
  b.check((await page.content()).includes('There are no current monitors active.'),
          'the empty registry list does not say so');
  await b.screenshot(page, 'rim-list-empty');

  await press(page, 'input[name=ui_add]', 'registry add form');
  b.check(page.url() === url + '/setrim', 'add led to ' + page.url());
  await scheduleToggles(page, 'registry form');
  await page.select('select[name=schedule]', '@custom');
  await page.type('input[name=custom_schedule]', '15 10 * * *');
  await page.select('select[name=registryRootKeys]', 'HKEY_USERS');
  await page.type('input[name=str_file_name]', hostilePath);
  await page.type('input[name=str_inc_format]', '*');
  await b.screenshot(page, 'rim-form');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'saved registry directive');
  b.check(page.url() === url + '/rim', 'the save led to ' + page.url());
  await noScriptRan(page, 'registry list');
  const cells = await page.$$eval('table.directive-configuration-table td', (all) => all.map((c) => c.textContent));
  for (const expected of [hostilePath, 'CRON(15 10 * * *)', 'HKEY_USERS', 'Restart to Activate']) {
    b.check(cells.includes(expected), 'the list has no cell "' + expected + '": ' + cells.join(' | '));
  }
  await b.screenshot(page, 'rim-list');

  await press(page, 'input[name^=modify-]', 'registry modify form');
  b.check(page.url() === url + '/setrim', 'modify led to ' + page.url());
  await noScriptRan(page, 'registry modify form');
  b.check(await page.$eval('select[name=schedule]', (s) => s.value) === '@custom',
          '"Custom" is not selected for a custom directive');
  b.check((await customInput(page)).join() === 'true,true,15 10 * * *',
          'the custom line is not shown for a change: ' + await customInput(page));
  b.check(await page.$eval('input[name=str_file_name]', (i) => i.value) === hostilePath,
          'the key path is not shown as text in the form');
  b.check(await page.$eval('select[name=registryRootKeys]', (s) => s.value) === 'HKEY_USERS',
          'the root key is not selected');
  await b.screenshot(page, 'rim-modify');

  await b.open(page, url + '/fim', 'file list');
  await b.screenshot(page, 'fim-list');
  await press(page, 'input[name=ui_add]', 'file add form');
  b.check(page.url() === url + '/setfim', 'add led to ' + page.url());
  await scheduleToggles(page, 'file form');
  await page.type('input[name=str_file_name]', tree + '/*');
  await page.type('input[name=str_inc_format]', '*');
  await b.screenshot(page, 'fim-form');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'saved file directive');
  b.check(page.url() === url + '/fim', 'the file save led to ' + page.url());
  await b.screenshot(page, 'fim-list-added');

  // A second session's change of the directive the first one deleted meanwhile is refused: the
  // directive does not come back.
  const second = await b.newPage();
  page.on('dialog', (d) => d.accept());
  await b.open(second, url + '/fim', 'second session file list');
  await press(second, 'input[name^=modify-]', 'second session file modify form');
  b.check(second.url() === url + '/setfim', 'modify led to ' + second.url());
  await press(page, 'input[name^=delete-]', 'file directive delete');
  b.check(!(await page.content()).includes(tree + '/*'), 'the delete left the directive listed');
  await second.$eval('input[name=str_inc_format]', (e) => { e.value = ''; });
  await second.type('input[name=str_inc_format]', '*.conf');
  await press(second, 'input[name=ui_ChangeConfiguration]', 'save over the deletion');
  const banner = await second.$$eval('.notification-area', (all) => all.map((a) => a.textContent).join(' | '));
  b.check(banner.includes('changed elsewhere, reload the page'), 'modify over a delete: ' + banner);
  await b.open(second, url + '/fim', 'file list after the refused modify');
  b.check(!(await second.content()).includes(tree + '/*'), 'the deleted directive came back');
  await b.screenshot(second, 'fim-list-modify-refused');
}

b.finish(run);

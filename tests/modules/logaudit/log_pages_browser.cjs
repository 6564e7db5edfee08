// The log-file module's pages of the real agent in headless chromium:
//   node log_pages_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL FOLDER
// FOLDER holds two log files, one of them named like markup. The run checks the form scripts,
// adds a watch on FOLDER and opens its file list, then saves a stored filter whose term is longer
// than its field, checks the filter form's alert colour and a stale copy of that form; then a
// second session's change of the watch after the first one changed it, and after it deleted it.
const [nodeModules, supportDir, outDir, url, folder] = process.argv.slice(2);
const harness = require(supportDir + '/console_browser.cjs');
const b = harness(nodeModules, outDir);
const hostileName = '<img src=x onerror="window.__xss=1">.log';

async function press(page, selector, what) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  b.expectNoErrors(page, what);
}

async function shown(page, selector) {
  return page.$eval(selector, (e) => e.offsetParent !== null && getComputedStyle(e).display !== 'none');
}

async function disabled(page, selector) {
  return page.$eval(selector, (e) => e.disabled);
}

async function bannerText(page) {
  return page.$$eval('.notification-area', (areas) => areas.map((a) => a.textContent).join(' | '));
}

async function watchForm(page) {
  await b.open(page, url + '/log', 'watch list');
  await b.screenshot(page, 'log-list-empty');
  await press(page, 'input[name=ui_add]', 'watch form');
  b.check(page.url() === url + '/setlog', 'add led to ' + page.url());
  await b.screenshot(page, 'log-form');

  b.check(!(await shown(page, '#custom_log_type')), 'the custom name shows for the generic type');
  await page.select('#str_log_type', '12');
  b.check(await shown(page, '#custom_log_type'), 'the custom name is hidden for the custom type');
  b.check(!(await disabled(page, '#custom_log_type')), 'the custom name is disabled for the custom type');
  await page.select('#str_log_type', '14');
  b.check(await disabled(page, '#multiline_1'), 'the journal type leaves multi-line enabled');
  b.check(await disabled(page, '#send_comments'), 'the journal type leaves comments enabled');
  await page.select('#str_log_type', '0');
  b.check(!(await disabled(page, '#multiline_1')), 'multi-line stays disabled');

  b.check(!(await shown(page, '#multiline_input')), 'single line shows the line input');
  await page.click('#multiline_1');
  b.check(await shown(page, '#multiline_input'), 'fixed lines hide the line input');
  await page.click('#multiline_0');
  b.check(!(await shown(page, '#multiline_input')), 'single line shows the line input again');

  b.check(!(await shown(page, '.number_of_files')), 'all files show the number of files');
  for (const type of ['3', '4']) {
    await page.click('#directory_files_options_' + type);
    b.check(await shown(page, '.number_of_files'), 'watch type ' + type + ' hides the number of files');
    b.check(!(await disabled(page, '#number_of_files')), 'watch type ' + type + ' disables the number');
  }
  await page.click('#directory_files_options_0');
  b.check(!(await shown(page, '.number_of_files')), 'the number of files stays for all files');

  await page.type('#str_log_name', folder);
  await page.type('#str_log_format', '*.log');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'saved watch');
  b.check(page.url() === url + '/log', 'the save led to ' + page.url());

  const message = await page.$eval('span.matching-files + span.message', (e) => e.textContent);
  b.check(message.includes('View') && message.includes('2 matching'), 'matching cell: ' + message);
  const errors = await page.$eval('span.log-errors + span.message', (e) => e.textContent);
  b.check(errors === 'No errors', 'errors cell: ' + errors);
  await page.click('span.matching-files + span.message button.view-files');
  b.check(await shown(page, '.file-list-viewer'), 'the file list did not open');
  await b.expectShownAsText(page, '.file-list-content', folder + '/' + hostileName, 'file list');
  b.check((await page.$$('.file-list-content .file-list-item')).length === 2, 'the list does not hold two files');
  await b.screenshot(page, 'log-list-files');
  await page.click('.file-list-close');
  b.check(!(await shown(page, '.file-list-viewer')), 'CLOSE left the file list open');
  b.check((await page.$$('.file-list-content *')).length === 0, 'CLOSE left the list filled');
  b.expectNoErrors(page, 'file list');
}

// The stored filter's term is longer than the form's field takes: a Modify that changes only the
// alert level saves it whole.
async function longTerm(page) {
  await b.open(page, url + '/filter', 'filter list with a long term');
  await press(page, 'input[name^=modify-]', 'long term form');
  const term = await page.$eval('#str_match', (e) => e.value);
  b.check(term.length === 602, 'the form holds ' + term.length + ' characters of the term');
  await page.select('#VexloAlertLevel', '3');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'long term saved');
  b.check(page.url() === url + '/filter', 'the save led to ' + page.url() + ': ' + (await bannerText(page)));
  const cells = await page.$$eval('td', (all) => all.map((cell) => cell.textContent));
  b.check(cells.includes(term) && cells.includes('PRIORITY'), 'the list row: ' + cells.join(' | '));
}

async function filterForm(page) {
  await b.open(page, url + '/filter', 'filter list');
  await b.screenshot(page, 'filter-list');
  await press(page, 'input[name=ui_add]', 'filter form');
  b.check(page.url() === url + '/setfilter', 'add led to ' + page.url());
  for (const level of ['4', '1']) {
    await page.select('#VexloAlertLevel', level);
    const [select, option] = await page.$eval('#VexloAlertLevel', (s) =>
      [s.className, s.options[s.selectedIndex].className]);
    b.check(option !== '' && select === option, 'level ' + level + ': select "' + select + '", option "' + option + '"');
  }
  await b.screenshot(page, 'filter-form');

  // The same form opened again in a second tab: the first tab's copy no longer verifies.
  const second = b.watch(await page.browserContext().newPage());
  await b.open(second, url + '/setfilter', 'second copy of the filter form');
  await page.bringToFront();
  await page.type('#str_match', 'stale*');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'stale post');
  b.check(page.url() === url + '/setfilter', 'the stale post led to ' + page.url());
  const banner = await bannerText(page);
  b.check(banner.includes('The posted form does not verify with the generated form, please try again'),
          'stale post banner: ' + banner);
  await b.screenshot(page, 'filter-form-stale');
}

async function setField(page, selector, text) {
  await page.$eval(selector, (e) => { e.value = ''; });
  await page.type(selector, text);
}

async function listedFormats(page) {
  await b.open(page, url + '/log', 'watch list');
  return page.$$eval('input[name^=modify-]', (all) => all.length);
}

// Two sessions on one watch: a change saved over the other session's change, or over its
// deletion, is refused and changes nothing.
async function twoSessions(first) {
  const second = await b.newPage();
  second.on('dialog', (d) => d.accept());
  first.on('dialog', (d) => d.accept());
  const openModify = async (page, what) => {
    await b.open(page, url + '/log', what + ' list');
    await press(page, 'input[name^=modify-]', what + ' modify form');
    b.check(page.url() === url + '/setlog', what + ': modify led to ' + page.url());
  };

  await openModify(second, 'second session');
  await openModify(first, 'first session');
  await setField(first, '#str_log_format', 'first.log');
  await press(first, 'input[name=ui_ChangeConfiguration]', 'first session save');
  await setField(second, '#str_log_format', 'second.log');
  await press(second, 'input[name=ui_ChangeConfiguration]', 'second session save');
  let banner = await bannerText(second);
  b.check(banner.includes('changed elsewhere, reload the page'), 'modify over a modify: ' + banner);
  await b.open(second, url + '/log', 'watch list after the refused modify');
  const cells = await second.content();
  b.check(cells.includes('first.log') && !cells.includes('second.log'),
          'the first session\'s change was replaced');
  await b.screenshot(second, 'log-list-modify-refused');

  await openModify(second, 'second session again');
  await b.open(first, url + '/log', 'first session list');
  await press(first, 'input[name^=delete-]', 'first session delete');
  const left = await listedFormats(first);
  await setField(second, '#str_log_format', 'back.log');
  await press(second, 'input[name=ui_ChangeConfiguration]', 'save over a deletion');
  banner = await bannerText(second);
  b.check(banner.includes('changed elsewhere, reload the page'), 'modify over a delete: ' + banner);
  b.check(await listedFormats(second) === left, 'the deleted watch came back');
  b.check(!(await second.content()).includes('back.log'), 'the deleted watch came back changed');
}

b.finish(async () => {
  const page = await b.newPage();
  await watchForm(page);
  await longTerm(page);
  await filterForm(page);
  await twoSessions(page);
});

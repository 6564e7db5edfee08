// The statistics dashboard in headless chromium:
//   node stats_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR MODE URL [FILE_TEXT]
// MODE "none": no destination. MODE "two": a network and a file destination with a day's history,
// the file's path holding FILE_TEXT.
const [nodeModules, supportDir, outDir, mode, url, fileText] = process.argv.slice(2);
const b = require(supportDir + '/console_browser.cjs')(nodeModules, outDir);

async function none() {
  const page = await b.newPage();
  await b.open(page, url + '/stats', 'statistics without destinations');
  b.check(await page.$eval('.no-events', (e) => e.offsetParent !== null), 'the no-events block is hidden');
  b.check((await page.$('.destinations-wrapper')) === null, 'the destinations block is still there');
  b.check((await page.$('.goto-bar')) === null, 'the go-to bar is still there');
  await b.screenshot(page, 'stats-none');
}

async function two() {
  const page = await b.newPage();
  await b.open(page, url + '/stats', 'statistics of two destinations');
  for (const id of ['Destination1', 'Destination2']) {
    b.check((await page.$('#' + id + '-section')) !== null, id + '-section is missing');
    await page.waitForSelector('#' + id + '_chart svg path');
  }
  b.check((await page.$('.no-events')) === null, 'the no-events block is still there');
  const links = await page.$$eval('.goto-bar a.btn', (items) => items.map((a) => a.getAttribute('href')));
  b.check(links.join(' ') === '#Destination1-section #Destination2-section', 'go-to links: ' + links);
  const names = await page.$$eval('.ind-destination h2 small', (items) => items.map((s) => s.textContent));
  b.check(names.some((n) => n.includes(fileText)), 'the file path is not shown as text: ' + names);
  b.check((await page.$('.ind-destination h2 small b')) === null, 'the file path became markup');
  b.expectNoErrors(page, 'statistics of two destinations');
  await b.screenshot(page, 'stats-two');
}

b.finish(mode === 'none' ? none : two);

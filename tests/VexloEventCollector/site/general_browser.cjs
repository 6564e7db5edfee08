// The general settings page, the account links page and the system audit-policy view of the real
// agent in headless chromium:
//   node general_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL
// The agent starts without a console password. The pages load without a script error, the general
// page's script switches its fields, the audit tree opens and closes, a hostile truncate-list
// entry shows as text, and a stale general form is refused.
const [nodeModules, supportDir, outDir, url] = process.argv.slice(2);
const b = require(supportDir + '/console_browser.cjs')(nodeModules, outDir);
const hostile = '</textarea><script>window.__xss=1</script>';

const disabled = (page, selector) => page.$eval(selector, (e) => e.disabled);
const checked = (page, selector) => page.$eval(selector, (e) => e.checked);

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
}

async function generalScript(page) {
  await b.open(page, url + '/general', 'general page');
  b.check(await page.$eval('#main', (e) => e.textContent.includes('General Configuration')),
          'the general page has no header');
  if (!(await checked(page, '#Audit'))) await page.click('#Audit');
  b.check(!(await disabled(page, '#AuditAll')) && !(await disabled(page, '#AdvancedAudit')),
          'ticking Audit leaves AuditAll or AdvancedAudit disabled');
  await page.click('#Audit');
  b.check(await disabled(page, '#AuditAll') && await disabled(page, '#AdvancedAudit'),
          'unticking Audit leaves AuditAll or AdvancedAudit enabled');
  const cacheWas = await checked(page, '#CacheSizeSet');
  b.check((await disabled(page, '#CacheSizeEventLog')) === !cacheWas,
          'the cache size does not follow CacheSizeSet on load');
  await page.click('#CacheSizeSet');
  b.check((await disabled(page, '#CacheSizeEventLog')) === cacheWas,
          'CacheSizeSet does not switch the cache size');
  b.expectNoErrors(page, 'general page script');
  await b.screenshot(page, 'general');
}

async function hostileTruncateEntry(page) {
  await b.open(page, url + '/general', 'general page for the truncate list');
  await page.$eval('#TruncateList', (e) => { e.value = ''; });
  await page.type('#TruncateList', hostile);
  await submitAndWait(page, '#ui_submit');
  b.check(await page.$eval('#main', (e) => e.textContent.includes('Configuration Settings updated successfully')),
          'the truncate list was not saved');
  await b.open(page, url + '/general', 'general page with the saved list');
  const shown = await page.$eval('#TruncateList', (e) => e.value);
  b.check(shown.includes(hostile), 'the truncate entry is not shown as text: ' + shown);
  b.check(await page.evaluate(() => window.__xss === undefined), 'the truncate entry ran');
  b.expectNoErrors(page, 'hostile truncate entry');
}

async function staleForm(page, other) {
  await b.open(page, url + '/general', 'general page shown first');
  await b.open(other, url + '/general', 'general page shown again');
  await page.bringToFront();
  await submitAndWait(page, '#ui_submit');
  b.check(await page.$eval('#main', (e) => e.textContent.includes(
    'The posted form does not verify with the generated form, please try again')),
          'a stale general form was not refused');
  b.expectNoErrors(page, 'stale general form');
}

async function accountLinks(page) {
  await b.open(page, url + '/UsersAndMembers', 'users and members page');
  const links = await page.$$eval('#main a[target="_blank"]', (all) => all.map((a) => a.getAttribute('href')));
  b.check(links.join('|') === '/LocalUsers|/DomainUsers|/LocalGroupMembers|/DomainGroupMembers',
          'account links: ' + links.join('|'));
  await b.screenshot(page, 'users-and-members');
}

async function auditTree(page) {
  await b.open(page, url + '/ViewAdvAuditPolicy', 'audit policy view');
  await page.waitForSelector('#jstreeAuPolicy li.jstree-node');
  const first = '#jstreeAuPolicy > ul > li:first-child';
  b.check(await page.$eval(first, (e) => e.getAttribute('aria-expanded')) === 'false',
          'the first category starts open');
  await page.click(first + ' > .jstree-ocl');
  b.check(await page.$eval(first, (e) => e.getAttribute('aria-expanded')) === 'true',
          'the first category does not open');
  b.check((await page.$$(first + ' li.jstree-node')).length > 0, 'the open category shows no subcategory');
  await b.screenshot(page, 'audit-policy-open');
  await page.click(first + ' > .jstree-ocl');
  b.check(await page.$eval(first, (e) => e.getAttribute('aria-expanded')) === 'false',
          'the first category does not close');
  b.expectNoErrors(page, 'audit tree');
  await b.screenshot(page, 'audit-policy');
}

b.finish(async () => {
  const page = await b.newPage();
  await generalScript(page);
  await hostileTruncateEntry(page);
  const other = await page.browserContext().newPage();
  b.watch(other);
  await staleForm(page, other);
  await other.close();
  await accountLinks(page);
  await auditTree(page);
});

// The file- and registry-access policy forms and the advanced objective form of the real agent in
// headless chromium:
//   node policy_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL AUDITED_FILE
// The agent runs in advanced auditing mode with no objective and no policy. The run adds a file
// policy for AUDITED_FILE and an advanced objective for successful logons, and leaves the
// configuration pending for the test to apply.
const [nodeModules, supportDir, outDir, url, auditedFile] = process.argv.slice(2);
const harness = require(supportDir + '/console_browser.cjs');
const b = harness(nodeModules, outDir);

const hostile = '"><img src=x onerror="window.__xss=1">';

async function press(page, selector, what) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  b.expectNoErrors(page, what);
}

async function bannerText(page) {
  return page.$$eval('.notification-area', (areas) => areas.map((a) => a.textContent).join(' | '));
}

async function states(page, ids) {
  return page.evaluate((list) => list.map((id) => {
    const box = document.getElementById(id);
    return (box.checked ? 'checked' : 'clear') + (box.disabled ? '-disabled' : '');
  }).join(','), ids);
}

async function setText(page, selector, text) {
  await page.click(selector, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.type(selector, text);
}

// The list's add button, then the same form from a second tab: the first copy is stale.
async function expectStaleCopyRefused(page, button, what) {
  await b.open(page, url + '/objective', what + ' list');
  await press(page, button, 'first copy of the ' + what + ' form');
  const newer = await page.browserContext().newPage();
  b.watch(newer);
  await b.open(newer, url + '/objective', what + ' list in a second tab');
  await press(newer, button, 'second copy of the ' + what + ' form');
  await newer.close();
  await page.bringToFront();
  await press(page, 'input[name=ui_ChangeConfiguration]', 'stale ' + what + ' form');
  b.check((await bannerText(page)).includes('The posted form does not verify with the generated form'),
          'the stale ' + what + ' form was not refused: ' + await bannerText(page));
}

async function filePolicy(page) {
  const others = ['FAM_SPECIFIC_RIGHTS_ALL', 'FAM_STANDARD_RIGHTS_REQUIRED', 'FAM_GENERIC_EXECUTE',
                  'FAM_GENERIC_WRITE', 'FAM_DELETE', 'FAM_WRITE_DAC', 'FAM_WRITE_OWNER',
                  'FAM_GENERIC_READ'];
  const scopes = () => page.$$eval('input[name=FAMInheritanceFlags]',
                                   (radios) => radios.map((r) => r.disabled ? 'off' : 'on').join());
  await b.open(page, url + '/objective', 'objective list');
  await press(page, 'input[name=ui_add_FAM]', 'file policy form');
  b.check(page.url() === url + '/setfam', 'add FAM led to ' + page.url());
  b.check(!(await scopes()).includes('on'), 'scopes enabled for a file: ' + await scopes());
  await page.click('#FAMObjectTypes_Folder');
  b.check(!(await scopes()).includes('off'), 'scopes disabled for a folder: ' + await scopes());
  await page.click('#FAM_GENERIC_ALL');
  b.check((await states(page, others)) === others.map(() => 'checked-disabled').join(),
          'all permissions: ' + await states(page, others));
  await page.click('input[name=ui_reset]');
  await page.waitForFunction(() => !document.getElementById('FAM_DELETE').disabled);
  b.check((await states(page, ['FAM_GENERIC_ALL'].concat(others))) ===
          ['FAM_GENERIC_ALL'].concat(others).map(() => 'clear').join(),
          'after reset: ' + await states(page, ['FAM_GENERIC_ALL'].concat(others)));
  await page.waitForFunction(() => document.querySelector('input[name=FAMInheritanceFlags]').disabled);
  await b.screenshot(page, 'fam-form');

  // A refused post brings the terms back as the text they were.
  await setText(page, 'input[name=FAMObjectValue]', auditedFile);
  await page.click('#FAM_DELETE');
  await setText(page, 'input[name=GeneralSearchVal]', hostile);
  await setText(page, 'input[name=UserSearchVal]', '');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'refused file policy');
  b.check(page.url() === url + '/setfam', 'the refusal led to ' + page.url());
  b.check((await page.$eval('input[name=GeneralSearchVal]', (i) => i.value)) === hostile,
          'general term not kept: ' + await page.$eval('input[name=GeneralSearchVal]', (i) => i.value));
  b.check(await page.evaluate(() => window.__xss === undefined), 'the kept term ran as markup');
  await b.screenshot(page, 'fam-refused');

  await setText(page, 'input[name=GeneralSearchVal]', '*');
  await setText(page, 'input[name=UserSearchVal]', '*');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'saved file policy');
  b.check(page.url() === url + '/objective', 'the save led to ' + page.url());
  const rows = await page.$$eval('tr', (all) => all.map((r) => r.textContent));
  b.check(rows.some((r) => r.includes(auditedFile) && r.includes('OK')),
          'no row with OK for the file: ' + rows.filter((r) => r.includes('FAM')).join(' | '));
  await b.screenshot(page, 'fam-saved');
  await expectStaleCopyRefused(page, 'input[name=ui_add_FAM]', 'file policy');
}

async function registryPolicy(page) {
  const others = ['RAM_SPECIFIC_RIGHTS_ALL', 'RAM_STANDARD_RIGHTS_REQUIRED', 'RAM_GENERIC_EXECUTE',
                  'RAM_GENERIC_WRITE', 'RAM_DELETE', 'RAM_WRITE_DAC', 'RAM_WRITE_OWNER',
                  'RAM_GENERIC_READ'];
  await b.open(page, url + '/objective', 'objective list');
  await press(page, 'input[name=ui_add_RAM]', 'registry policy form');
  b.check(page.url() === url + '/setram', 'add RAM led to ' + page.url());
  await page.click('#RAM_GENERIC_ALL');
  b.check((await states(page, others)) === others.map(() => 'checked-disabled').join(),
          'all registry permissions: ' + await states(page, others));
  await page.click('#RAM_GENERIC_ALL');
  b.check((await states(page, others)) === others.map(() => 'clear').join(),
          'registry permissions after the second click: ' + await states(page, others));
  await b.screenshot(page, 'ram-form');
  await expectStaleCopyRefused(page, 'input[name=ui_add_RAM]', 'registry policy');
}

async function advancedObjective(page) {
  const selected = () => page.$eval('#total_selected_events_jstreeAuPolicy', (l) => l.textContent);
  const eventIdsDisabled = () => page.$eval('input[name=EventSearchVal]', (i) => i.disabled);
  await b.open(page, url + '/objective', 'advanced list');
  await press(page, 'input[name=ui_Adv_add_objectives]', 'advanced objective form');
  b.check(page.url() === url + '/setAdvObjective', 'add advanced led to ' + page.url());
  await page.waitForSelector('#jstreeAuPolicy .jstree-checkbox');
  b.check((await page.$$('#jstreeAuPolicy .jstree-checkbox')).length >= 11, 'the tree has no checkboxes');
  // The subcategory of the logons checks both its leaves.
  await page.evaluate(() => document.getElementById('2').querySelector('.jstree-ocl').click());
  await page.waitForSelector('[id="Logon_anchor"]');
  await page.click('[id="Logon_anchor"]');
  b.check((await selected()) === 'Selected: 2', 'after the subcategory: ' + await selected());
  await page.click('[id="Logon_anchor"]');
  // The USB group takes no event ids.
  await page.evaluate(() => document.getElementById('Vexlo').querySelector('.jstree-ocl').click());
  await page.waitForSelector('[id="Vexlo USB_anchor"]');
  await page.click('[id="Vexlo USB_anchor"]');
  b.check(await eventIdsDisabled(), 'the event ids stay enabled with the USB group');
  await b.screenshot(page, 'adv-objective-usb');
  await page.click('[id="Vexlo USB_anchor"]');
  b.check(!(await eventIdsDisabled()), 'the event ids stay disabled without the USB group');
  await page.evaluate(() => document.getElementById('Logon').querySelector('.jstree-ocl').click());
  await page.waitForSelector('[id="Logon.Success_anchor"]');
  await page.click('[id="Logon.Success_anchor"]');
  b.check((await selected()) === 'Selected: 1', 'after the success leaf: ' + await selected());
  await b.screenshot(page, 'adv-objective-form');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'saved advanced objective');
  b.check(page.url() === url + '/objective', 'the advanced save led to ' + page.url());
  b.check((await bannerText(page)).includes('Audit Policy Settings updated successfully'),
          'no success notice: ' + await bannerText(page));
  b.check((await page.content()).includes('Logon.Success'), 'the objective row is missing');
  await b.screenshot(page, 'adv-objective-saved');
  await expectStaleCopyRefused(page, 'input[name=ui_Adv_add_objectives]', 'advanced objective');
}

async function run() {
  const page = await b.newPage();
  await filePolicy(page);
  await registryPolicy(page);
  await advancedObjective(page);
}

b.finish(run);

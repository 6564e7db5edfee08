// The destinations page in headless chromium:
//   node network_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR MODE URL
// MODE "flow": no destination is configured and no password is set. MODE "hostile": the event
// source id is a registry path holding script markup.
const [nodeModules, supportDir, outDir, mode, url] = process.argv.slice(2);
const harness = require(supportDir + '/console_browser.cjs');
const b = harness(nodeModules, outDir);
const hostilePath = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\"</script><script>window.__xss=1</script>';

const value = (page, selector) => page.$eval(selector, (e) => e.value);
const disabled = (page, selector) => page.$eval(selector, (e) => e.disabled);
const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const banner = (page) => page.$eval('#main', (m) => Array.from(m.querySelectorAll('.notification-area'))
  .map((n) => n.textContent).join(' | '));

// Replaces a text input's value as an edit would, and lets its change handlers run.
async function typeInto(page, selector, text) {
  await page.evaluate((s, t) => { $(s).val(t).trigger('change'); }, selector, text);
}

async function chooseIndex(page, selector, index) {
  await page.$eval(selector, (s, i) => {
    s.selectedIndex = i;
    s.dispatchEvent(new Event('change'));
  }, index);
}

async function submit(page, what) {
  await page.bringToFront();
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#ui_submit')]);
  b.expectNoErrors(page, what);
}

async function flowRun() {
  const page = await b.newPage();
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  await b.open(page, url + '/network', 'destinations page');
  const row = '#NetworkOutput1_';
  b.check(await value(page, row + 'PORT') === '6161', 'the empty row\'s port is not 6161');
  b.check(await value(page, row + 'PROTOCOL') === 'UDP', 'the empty row\'s protocol is not UDP');
  b.check(await value(page, row + 'FORMAT') === 'VEXLO', 'the empty row\'s format is not VEXLO');
  b.check(await page.$eval(row + 'DELIMITER', (s) => s.options[s.selectedIndex].text) === 'Tab',
          'the empty row\'s delimiter is not Tab');
  b.check(await disabled(page, row + 'PROTOCOL_TLSAUTHKEY'), 'the key input is enabled for UDP');
  await b.screenshot(page, 'network-empty');

  await page.select(row + 'PROTOCOL', 'TLS_AUTH');
  b.check(!(await disabled(page, row + 'PROTOCOL_TLSAUTHKEY')), 'TLS_AUTH leaves the key disabled');
  b.check(await focused(page) === 'NetworkOutput1_PROTOCOL_TLSAUTHKEY', 'TLS_AUTH does not focus the key');
  await page.select(row + 'PROTOCOL', 'UDP');
  b.check(await disabled(page, row + 'PROTOCOL_TLSAUTHKEY'), 'UDP leaves the key enabled');

  await chooseIndex(page, row + 'DELIMITER', 4);
  b.check(!(await disabled(page, row + 'DELIMITER_CUSTOM')), '"Custom" leaves its input disabled');
  await page.type(row + 'DELIMITER_CUSTOM', ';');
  b.check(await page.$eval(row + 'DELIMITER', (s) => s.selectedIndex === 4 && s.options[4].value === ';'),
          'typing ";" does not set option 4');

  await typeInto(page, '#CacheSizeM', '20');
  b.check(await value(page, '#CacheSize') === '1280', 'CacheSizeM 20 gives CacheSize ' + await value(page, '#CacheSize'));
  await typeInto(page, '#CacheSize', '0');
  b.check(dialogs.includes('Event Cache Size must be between 640 - 65536 events'), 'CacheSize 0 alerts: ' + dialogs);
  await typeInto(page, '#CacheSize', '1280');

  await page.select('#EventSourceIdType', '0');
  b.check(await disabled(page, '#EventSourceIdInput'), 'NONE leaves the id input enabled');
  await page.select('#EventSourceIdType', '1');
  b.check(!(await disabled(page, '#EventSourceIdInput')), 'Free Text leaves the id input disabled');
  b.check((await page.$eval('#evt_source_id_footer', (e) => e.textContent)).includes('Characters allowed are'),
          'the free-text footer is missing');
  await page.select('#EventSourceIdType', '2');
  b.check((await page.$eval('#evt_source_id_footer', (e) => e.textContent)).includes('Windows registry path'),
          'the registry footer is missing');
  await page.select('#EventSourceIdType', '0');
  await b.screenshot(page, 'network-edited');

  await typeInto(page, row + 'DNSNAME', 'collector.example');
  await submit(page, 'saved page');
  b.check(page.url() === url + '/network', 'the save led to ' + page.url());
  const saved = await banner(page);
  b.check(saved.includes('Configuration Settings updated successfully'), 'no success notice: ' + saved);
  b.check(saved.includes('Changes have been updated but not yet applied'), 'no pending notice: ' + saved);
  b.check(await value(page, '#NetworkOutput2_DNSNAME') === '', 'no new empty row 2');
  b.check(await value(page, row + 'DELIMITER_CUSTOM') === ';', 'the custom delimiter is not shown after the save');
  await b.screenshot(page, 'network-saved');

  await typeInto(page, '#NetworkOutput2_DNSNAME', 'collector.example');
  await submit(page, 'duplicate page');
  const duplicate = await banner(page);
  b.check(duplicate.includes('already been configured.collector.example:6161'), 'no duplicate message: ' + duplicate);
  b.check(await value(page, '#NetworkOutput2_DNSNAME') === 'collector.example', 'the posted host is not kept');
  await b.screenshot(page, 'network-duplicate');

  // A second tab of the same session renders the form anew: the first tab's copy is stale.
  const second = b.watch(await page.browserContext().newPage());
  await b.open(second, url + '/network', 'second tab');
  await second.close();
  await typeInto(page, '#NetworkOutput2_DNSNAME', 'other.example');
  await submit(page, 'stale page');
  const stale = await banner(page);
  b.check(stale.includes('The posted form does not verify with the generated form, please try again'),
          'a stale form was not refused: ' + stale);
  await b.screenshot(page, 'network-stale');

  // A TLS_AUTH destination with a typed key; afterwards its key is never in the page.
  await b.open(page, url + '/network', 'page before the key');
  await typeInto(page, '#NetworkOutput2_DNSNAME', 'secure.example');
  await typeInto(page, '#NetworkOutput2_PORT', '6164');
  await page.select('#NetworkOutput2_PROTOCOL', 'TLS_AUTH');
  await typeInto(page, '#NetworkOutput2_PROTOCOL_TLSAUTHKEY', 'Browser-Key-12345');
  await submit(page, 'key saved page');
  b.check((await banner(page)).includes('Configuration Settings updated successfully'), 'the key was not saved');
  b.check(!(await page.content()).includes('Browser-Key-12345'), 'the stored key is in the page');
  const key = '#NetworkOutput2_PROTOCOL_TLSAUTHKEY';
  b.check(await value(page, key) === '', 'the key input is not empty');
  await page.type(key, 'Typed-Key-777');
  await page.click(key + '_EYE');
  b.check(await page.$eval(key, (e) => e.type) === 'text', 'the eye does not show the typed key');
  await b.screenshot(page, 'network-key-shown');
  await page.click(key + '_EYE');
  b.check(await page.$eval(key, (e) => e.type) === 'password', 'the eye does not hide the key again');
  b.expectNoErrors(page, 'eye icon');
}

async function hostileRun() {
  const page = await b.newPage();
  await b.open(page, url + '/network', 'destinations page with a hostile id');
  b.check(await value(page, '#EventSourceIdInput') === hostilePath,
          'the registry path is not shown as it is: ' + await value(page, '#EventSourceIdInput'));
  b.check(await page.evaluate(() => window.__xss === undefined), 'the registry path ran as script');
  await b.screenshot(page, 'network-hostile-id');
}

b.finish(mode === 'flow' ? flowRun : hostileRun);

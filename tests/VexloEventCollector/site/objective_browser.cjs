// The objective list and the basic objective form of the real agent in headless chromium:
//   node objective_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL
// The agent starts with one objective (7045 from System). The run adds a basic objective for
// 4624 and 4625 from Security, moves it to the top, deletes the other one, and leaves the
// configuration pending for the test to apply.
const [nodeModules, supportDir, outDir, url] = process.argv.slice(2);
const harness = require(supportDir + '/console_browser.cjs');
const b = harness(nodeModules, outDir);

const eventTypes = ['SuccessAudit', 'FailureAudit', 'Information', 'Warning', 'Error', 'Critical',
                    'Verbose', 'ActivityTracing'];
const logs = ['Security', 'System', 'Application', 'DirectoryService', 'DNSServer',
              'DFSReplication', 'LegacyFRS', 'CustomEventLog', 'WindowsForwardedEvents'];

async function checked(page, names) {
  return page.evaluate((list) => list.filter((n) => {
    const box = document.querySelector('input[name=' + n + ']');
    return box && box.checked;
  }), names);
}

// Presses a submit button and waits for the page the post leads to.
async function press(page, selector, what) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  b.expectNoErrors(page, what);
}

// The event-id cells of the objective table, top to bottom.
async function objectiveRows(page) {
  return page.$$eval('table.objective-table tr[class^=row-]', (rows) =>
    rows.map((r) => r.children[4].textContent.trim()));
}

async function bannerText(page) {
  return page.$$eval('.notification-area', (areas) => areas.map((a) => a.textContent).join(' | '));
}

async function run() {
  const page = await b.newPage();
  await b.open(page, url + '/objective', 'objective list');
  b.check((await objectiveRows(page)).join(';') === '7045', 'first list: ' + await objectiveRows(page));
  await b.screenshot(page, 'objective-list');

  await press(page, 'input[name=ui_add_objectives]', 'add form');
  b.check(page.url() === url + '/setobjective', 'add led to ' + page.url());
  b.check(await page.$eval('#EventIDMatch_Logon_Logoff', (r) => r.checked), '"Logon or Logoff" is not preselected');
  b.check(await page.$eval('input[name=EventSearchVal]', (i) => i.disabled), 'the event ids are enabled');
  await b.screenshot(page, 'objective-form');

  // "USB event" preselects its boxes; any other choice goes back to Success and Security.
  await page.click('#EventIDMatch_USB_Audit_Events');
  b.check((await checked(page, eventTypes)).join() ===
          'SuccessAudit,FailureAudit,Information,Warning,Error,Critical,Verbose',
          'USB event types: ' + await checked(page, eventTypes));
  b.check((await checked(page, logs)).join() === 'Security,System,CustomEventLog',
          'USB logs: ' + await checked(page, logs));
  await page.click('#EventIDMatch_Any_Events');
  b.check((await checked(page, eventTypes)).join() === 'SuccessAudit', 'event types after Any: ' + await checked(page, eventTypes));
  b.check((await checked(page, logs)).join() === 'Security', 'logs after Any: ' + await checked(page, logs));
  b.check(await page.$eval('input[name=EventSearchVal]', (i) => !i.disabled), 'the event ids stay disabled');
  await page.click('input[name=EventSearchVal]', { clickCount: 3 });
  await page.type('input[name=EventSearchVal]', '4624,4625');
  await b.screenshot(page, 'objective-form-filled');
  await press(page, 'input[name=ui_ChangeConfiguration]', 'saved objective');
  b.check(page.url() === url + '/objective', 'the save led to ' + page.url());
  b.check((await objectiveRows(page)).join(';') === '7045;4624,4625', 'rows after the add: ' + await objectiveRows(page));
  b.check((await bannerText(page)).includes('Audit Policy Settings updated successfully'),
          'no success notice: ' + await bannerText(page));

  await press(page, 'input[name=Objective1][value=Down]', 'moved down');
  b.check((await objectiveRows(page)).join(';') === '4624,4625;7045', 'rows after Down: ' + await objectiveRows(page));
  b.check((await bannerText(page)).includes('Changes have been updated but not yet applied'),
          'no pending notice: ' + await bannerText(page));
  await b.screenshot(page, 'objective-moved');

  await press(page, 'input[name=Objective2][value=Delete]', 'deleted');
  b.check((await objectiveRows(page)).join(';') === '4624,4625', 'rows after Delete: ' + await objectiveRows(page));
  b.check((await bannerText(page)).includes('Audit Policy deleted successfully'),
          'no deletion notice: ' + await bannerText(page));
  await b.screenshot(page, 'objective-deleted');

  // A copy of the form older than the one the session holds is refused, and changes nothing.
  await press(page, 'input[name=ui_add_objectives]', 'first copy of the form');
  const newer = await page.browserContext().newPage();
  b.watch(newer);
  await b.open(newer, url + '/objective', 'list in a second tab');
  await press(newer, 'input[name=ui_add_objectives]', 'second copy of the form');
  await page.bringToFront();
  await press(page, 'input[name=ui_ChangeConfiguration]', 'stale form');
  b.check((await bannerText(page)).includes('The posted form does not verify with the generated form'),
          'the stale form was not refused: ' + await bannerText(page));
  await b.screenshot(page, 'objective-stale-form');
  await b.open(page, url + '/objective', 'list after the stale form');
  b.check((await objectiveRows(page)).join(';') === '4624,4625', 'rows after the stale form: ' + await objectiveRows(page));
}

b.finish(run);

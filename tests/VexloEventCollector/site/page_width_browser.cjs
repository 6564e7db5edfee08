// Every page of the real agent's console in a window 1280 pixels wide: nothing on it may reach
// past the window's right edge (a table or banner cut off, a page that scrolls sideways).
//   node page_width_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL
// The agent starts without a console password; its pages are those its sidebar links to, and the
// restart confirmation.
const [nodeModules, supportDir, outDir, url] = process.argv.slice(2);
const b = require(supportDir + '/console_browser.cjs')(nodeModules, outDir);
const kWidth = 1280;

// The elements whose box ends right of the window, with where they end; the document's own
// width first when it scrolls sideways.
function overflowing() {
  const width = document.documentElement.clientWidth;
  const found = [];
  if (document.documentElement.scrollWidth > width) {
    found.push('the document is ' + document.documentElement.scrollWidth + ' px wide');
  }
  for (const element of document.querySelectorAll('body *')) {
    const box = element.getBoundingClientRect();
    if (box.width > 0 && box.right > width + 0.5) {
      const name = element.tagName.toLowerCase() + (element.id ? '#' + element.id : '') +
          (element.className && typeof element.className === 'string'
             ? '.' + element.className.trim().split(/\s+/).join('.') : '');
      found.push(name + ' ends at ' + Math.round(box.right) + ' px');
    }
  }
  return found;
}

async function run() {
  const page = await b.newPage();
  await page.setViewport({ width: kWidth, height: 900 });
  await b.open(page, url + '/', 'status page');
  const links = await page.$$eval('#sidebar-menu li:not(.service-action) a[href^="/"]',
                                  (anchors) => anchors.map((a) => a.getAttribute('href')));
  b.check(links.length >= 8, 'the sidebar links to ' + links.length + ' pages only');
  for (const path of [...new Set(links), '/restart']) {
    await b.open(page, url + path, path);
    const wide = await page.evaluate(overflowing);
    b.check(wide.length === 0, path + ' is wider than ' + kWidth + ' px: ' + wide.slice(0, 8).join(', '));
    if (wide.length !== 0) {
      await b.screenshot(page, 'too-wide' + path.replace(/\//g, '-'));
    }
  }
}

b.finish(run);

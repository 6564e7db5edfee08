// Every page of the real agent's console in a window 1280 pixels wide: nothing on it may reach
// past the window's right edge (a table or banner cut off, a page that scrolls sideways), no
// heading may be broken inside a word to make it fit ("Poli" over "cy"), and no chosen label of a
// destination may be cut off in its control, nor a host name of up to 36 characters (a longer
// one, such as the 55 characters seeded, scrolls inside its field). In a window 800 pixels wide the page itself must
// not scroll sideways: what cannot wrap scrolls inside its card.
//   node page_width_browser.cjs NODE_MODULES SUPPORT_DIR OUTPUT_DIR URL
// The agent starts without a console password; its pages are those its sidebar links to, and the
// restart confirmation.
const [nodeModules, supportDir, outDir, url] = process.argv.slice(2);
const b = require(supportDir + '/console_browser.cjs')(nodeModules, outDir);
const kWidth = 1280;
const kNarrowWidth = 800;
// The longest host name shown whole beside the other six columns of a destination.
const kLongestHost = 36;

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

// The words of headings (table heads, titles, form labels) whose letters lie on more than one
// line; a word may only move whole to the next line.
function brokenHeadingWords() {
  const found = [];
  const headings = document.querySelectorAll('th, h1, h2, h3, h4, h5, h6, caption, legend, label, .label');
  for (const heading of headings) {
    const walker = document.createTreeWalker(heading, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const word of node.data.matchAll(/[\p{L}\p{N}_]+/gu)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const lines = new Set();
        for (const box of range.getClientRects()) {
          if (box.width > 0) lines.add(Math.round(box.top));
        }
        if (lines.size > 1) {
          found.push('"' + word[0] + '" in ' + heading.tagName.toLowerCase());
        }
      }
    }
  }
  return found;
}

// On /network: the destinations' host names of up to `longest` characters and the chosen labels
// (protocol, format, delimiter) that are cut off in their controls.
function cutDestinationValues(longest) {
  const found = [];
  const context = document.createElement('canvas').getContext('2d');
  for (const host of document.querySelectorAll('#network + table.destinations input[id$="_DNSNAME"]')) {
    if (host.value.length <= longest && host.scrollWidth > host.clientWidth) {
      found.push('host "' + host.value + '" in ' + host.clientWidth + ' px');
    }
  }
  for (const protocol of document.querySelectorAll('table.destinations select')) {
    const style = getComputedStyle(protocol);
    context.font = style.font;
    const text = protocol.options[protocol.selectedIndex].text;
    const needed = context.measureText(text).width + parseFloat(style.paddingLeft) +
        parseFloat(style.paddingRight) + parseFloat(style.borderLeftWidth) +
        parseFloat(style.borderRightWidth);
    if (needed > protocol.getBoundingClientRect().width + 0.5) {
      found.push(protocol.id + ' "' + text + '" in ' + Math.round(protocol.getBoundingClientRect().width) + ' px');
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
    if (path === '/network') {
      const cut = await page.evaluate(cutDestinationValues, kLongestHost);
      b.check(cut.length === 0, '/network cuts destination values: ' + cut.join(', '));
    }
    const broken = await page.evaluate(brokenHeadingWords);
    b.check(broken.length === 0, path + ' breaks headings inside a word: ' + broken.slice(0, 8).join(', '));
    if (broken.length !== 0) {
      await b.screenshot(page, 'broken-words' + path.replace(/\//g, '-'));
    }
  }
  await page.setViewport({ width: kNarrowWidth, height: 900 });
  for (const path of [...new Set(links), '/restart']) {
    await b.open(page, url + path, path + ' at ' + kNarrowWidth + ' px');
    const scrolls = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    b.check(scrolls <= 0, path + ' scrolls sideways by ' + scrolls + ' px at ' + kNarrowWidth + ' px');
    if (scrolls > 0) {
      await b.screenshot(page, 'narrow' + path.replace(/\//g, '-'));
    }
  }
}

b.finish(run);

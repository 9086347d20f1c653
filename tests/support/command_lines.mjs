// The wrapping check of the sound server's restart command in the Record hint, shared by
// the page test (chromium) and the end-to-end test (WebKitGTK).

// The body of a script run in the page with the command as its one argument: the lines
// each word of the command takes in the hint, and the lines the whole command takes, read
// from the laid-out text whatever its markup; null when the hint does not hold it.
// (Selenium runs it as it is; playwright as the body of a function.)
export const COMMAND_LINES_SCRIPT = `const cmd = arguments[0];
  const hint = document.getElementById('record-hint');
  const walker = document.createTreeWalker(hint, NodeFilter.SHOW_TEXT);
  const nodes = [];
  let at = 0;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) { nodes.push({ n, at }); at += n.data.length; }
  const where = (i, end) => {
    const x = nodes.find((y) => (end ? i > y.at && i <= y.at + y.n.data.length : i >= y.at && i < y.at + y.n.data.length));
    return [x.n, i - x.at];
  };
  const lines = (from, to) => {
    const r = document.createRange();
    r.setStart(...where(from, false));
    r.setEnd(...where(to, true));
    return new Set([...r.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.bottom))).size;
  };
  const start = hint.textContent.indexOf(cmd);
  if (start < 0) return null;
  const words = [];
  let i = start;
  for (const w of cmd.split(' ')) { words.push(lines(i, i + w.length)); i += w.length + 1; }
  return { words, whole: lines(start, start + cmd.length) };`;

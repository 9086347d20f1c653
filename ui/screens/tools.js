// Workspace screen "tools": fourteen small audio and subtitle tools of the service's web
// site, in three groups. One tool is open at a time, in a frame of its own embedded page;
// the tools work on the file inside the frame, so nothing is uploaded by the application
// and no sign-in is needed. The frame is sandboxed: it runs its own scripts on its own
// origin, but cannot navigate the window, open windows or reach the page's bridge.

import F from './frame.js';

const h = F.h;

const DEADLINE_MS = 15000;
// What the framed page may do: run its scripts on its own origin (its storage and
// files), submit its forms and hand its results out as downloads. No top navigation, no
// pop-ups, no modal dialogs.
const SANDBOX = 'allow-scripts allow-same-origin allow-forms allow-downloads';

const GROUPS = [
  ['Prepare a recording', [
    ['extract-audio-from-video', 'Extract audio from video', 'MP4, MOV, MKV or WebM to MP3 or M4A'],
    ['trim-audio', 'Trim audio', 'Cut to the part you need'],
    ['extract-part', 'Extract part', 'Take part 1, 2, 3… of a long recording'],
    ['change-speed', 'Change speed', 'Slower or faster, without chipmunk pitch'],
    ['compress-audio', 'Compress audio', 'Smaller file, faster upload'],
    ['convert-audio', 'Convert audio', 'MP3, WAV, M4A, OGG, FLAC, Opus, WebM'],
    ['speech-optimize', 'Speech optimize', '16 kHz mono WAV, the format speech models read'],
    ['stereo-channel', 'Stereo channel', 'Keep one side of a two-person recording'],
    ['strip-metadata', 'Strip metadata', 'Remove device, location and tag data'],
  ]],
  ['Clean up the sound', [
    ['boost-gain', 'Boost gain', 'Raise a quiet recording by +6, +12 or +18 dB'],
    ['normalize-volume', 'Normalize volume', 'Even out loudness to a voice target'],
    ['remove-silence', 'Remove silence', 'Cut dead air and long pauses'],
  ]],
  ['Subtitles', [
    ['subtitles-srt-vtt', 'Subtitles SRT ↔ VTT', 'Timestamped transcript to an .srt or .vtt file'],
    ['caption-speed-checker', 'Caption speed checker', 'Characters per second against reading guidelines'],
  ]],
];
const INTRO = 'Prepare a recording before you transcribe it, or fix its captions after. Files stay on your device.';

const st = { root: null, drawn: false, deadline: null, escape: null };

function track(event, props) {
  const tm = F.tm();
  if (tm && typeof tm.track === 'function') {
    try { tm.track(event, props); } catch { /* ignored */ }
  }
}

function frameUrl(slug) {
  const tm = F.tm();
  const path = `/tools-online/${F.seg(slug)}?embed=1`;
  return tm && typeof tm.siteUrl === 'function' ? tm.siteUrl(path) : path;
}

const SVG = 'http://www.w3.org/2000/svg';
function chevron() {
  const svg = document.createElementNS(SVG, 'svg');
  const attrs = { class: 'icon tl-chevron', width: '16', height: '16', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.8', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false' };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  const p = document.createElementNS(SVG, 'path');
  p.setAttribute('d', 'M6 9l6 6 6-6');
  svg.append(p);
  return svg;
}

function draw() {
  const groups = GROUPS.map(([group, tools], gi) => h('section', { class: 'tl-group', 'aria-labelledby': `tools-group-${gi}` },
    h('h2', { class: 'tl-group-name', id: `tools-group-${gi}` }, group),
    h('ul', { class: 'tl-list' }, tools.map(([slug, name, hint]) => h('li', { class: 'tl-item', data: { slug } },
      h('button', {
        type: 'button', class: 'tl-row', 'aria-expanded': 'false', 'aria-controls': `tool-body-${slug}`,
        data: { act: 'tool', slug, name },
      },
      h('span', { class: 'tl-row-text' },
        h('span', { class: 'tl-name' }, name),
        h('span', { class: 'tl-hint' }, hint)),
      chevron()),
      h('div', { class: 'tl-body', id: `tool-body-${slug}`, hidden: true }))))));
  st.root.replaceChildren(h('div', { class: 'tl-page' }, h('p', { class: 'tl-intro' }, INTRO), groups));
}

function rows() {
  return st.root ? [...st.root.querySelectorAll('.tl-row')] : [];
}
function bodyOf(row) {
  return row ? row.parentElement.querySelector('.tl-body') : null;
}
function openRow() {
  return rows().find((r) => r.getAttribute('aria-expanded') === 'true') || null;
}

function stopDeadline() {
  if (st.deadline) clearTimeout(st.deadline);
  st.deadline = null;
}

// Empties the row's body, which drops the frame and any work in it.
function collapse(row, { focus = false } = {}) {
  if (!row) return;
  stopDeadline();
  const body = bodyOf(row);
  if (body) {
    body.replaceChildren();
    body.hidden = true;
  }
  row.setAttribute('aria-expanded', 'false');
  row.parentElement.classList.remove('is-open');
  if (focus) row.focus();
}

function collapseAll() {
  for (const r of rows()) if (r.getAttribute('aria-expanded') === 'true') collapse(r);
  stopDeadline();
}

// Fills the body: the loading line, the hidden frame and Collapse; starts the deadline.
function fill(row) {
  const body = bodyOf(row);
  if (!body) return;
  const slug = row.dataset.slug;
  const name = row.dataset.name;
  stopDeadline();
  const loadingLine = h('p', { class: 'tl-loading', role: 'status' }, h('span', { class: 'tl-spinner', 'aria-hidden': 'true' }), `Loading ${name}…`);
  const frame = h('iframe', {
    class: 'tl-frame', title: name, hidden: true,
    sandbox: SANDBOX, allow: 'clipboard-write', referrerpolicy: 'no-referrer',
  });
  const collapseBtn = h('button', { type: 'button', class: 'btn-sm btn-ghost tl-collapse', data: { act: 'collapse' } }, 'Collapse');
  frame.addEventListener('load', () => {
    if (!frame.isConnected) return;
    stopDeadline();
    loadingLine.remove();
    const err = body.querySelector('.tl-error');
    if (err) err.remove();
    frame.hidden = false;
  });
  frame.src = frameUrl(slug);
  body.replaceChildren(loadingLine, frame, h('div', { class: 'tl-body-foot' }, collapseBtn));
  st.deadline = setTimeout(() => {
    st.deadline = null;
    if (!frame.isConnected || !frame.hidden) return;
    loadingLine.replaceWith(h('div', { class: 'tl-error', role: 'alert' },
      h('p', {}, `${name} didn’t load. Check your connection and try again.`),
      h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'reload' } }, 'Try again')));
    track('desktop_tool_load_failed', { tool: slug });
  }, DEADLINE_MS);
}

function openTool(row) {
  if (row.getAttribute('aria-expanded') === 'true') {
    collapse(row);
    return;
  }
  collapseAll();
  const body = bodyOf(row);
  if (!body) return;
  body.hidden = false;
  row.setAttribute('aria-expanded', 'true');
  row.parentElement.classList.add('is-open');
  fill(row);
  try { row.scrollIntoView({ behavior: 'smooth', block: 'start' }); } catch { row.scrollIntoView(); }
  track('workspace_tool_clicked', { tool: row.dataset.slug, mode: 'inline', surface: 'desktop' });
}

function onClick(event) {
  const el = event.target && event.target.closest ? event.target.closest('[data-act]') : null;
  if (!el || !st.root || !st.root.contains(el)) return;
  const row = el.dataset.act === 'tool' ? el : el.closest('.tl-item')?.querySelector('.tl-row');
  if (!row) return;
  event.preventDefault();
  if (el.dataset.act === 'tool') openTool(row);
  else if (el.dataset.act === 'collapse') collapse(row, { focus: true });
  else if (el.dataset.act === 'reload') fill(row);
}

function onKey(event) {
  if (event.key !== 'Escape') return;
  const row = openRow();
  if (!row) return;
  event.preventDefault();
  event.stopPropagation();
  collapse(row, { focus: true });
}

function load() {
  st.root = document.getElementById('tools-root');
  if (!st.root) return;
  if (!st.drawn) {
    st.drawn = true;
    draw();
    st.root.addEventListener('click', onClick);
  }
  collapseAll();
  st.root.scrollTop = 0;
  if (!st.escape) {
    st.escape = onKey;
    document.addEventListener('keydown', st.escape, true);
  }
  track('workspace_tools_opened', { from: 'desktop-rail' });
}

function unload() {
  collapseAll();
  if (st.escape) document.removeEventListener('keydown', st.escape, true);
  st.escape = null;
}

// Registers the screen in window.TMScreens (app.js calls this at start-up).
export function wireToolsScreen() {
  window.TMScreens = window.TMScreens || {};
  window.TMScreens.tools = { load, unload };
}

// The Usage report's drawn charts: the activity chart (bars and points as paths, one mark
// for the hovered and one for the picked bar, keys to move the pick) and the weekday-by-
// time-of-day heat map, with the SVG element maker and the pickable marks the screen's
// donut uses too. `st` is the screen's state (the chart geometry, the picked and hovered
// bar, the heat map's cells). Used by screens/usage.js.
import {
  activityChart, barsPath, dotsPath, barIndexAt, heatChart, whenGrid, BANDS, DAYS, obj, r1,
} from './usage-rules.js';

const NS = 'http://www.w3.org/2000/svg';

// An SVG element with attributes; text children become text nodes.
function s(tag, attrs, ...children) {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') el.setAttribute('class', Array.isArray(v) ? v.filter(Boolean).join(' ') : v);
    else el.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c == null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// A pickable mark: focusable, a button for assistive technology, carrying its detail.
function hit(el, detail) {
  el.classList.add('us-hit');
  el.setAttribute('tabindex', '0');
  el.setAttribute('role', 'button');
  el.setAttribute('aria-label', detail);
  el.dataset.detail = detail;
  el.append(s('title', {}, detail));
  return el;
}

// The bars are two paths (past and still to come) and the points one path, whatever the
// span: a year is 365 bars, and an element per bar made the engine's style and layout
// work grow with them. The bar under the pointer, or picked, is one mark drawn over
// them; a transparent layer over the plot finds the bar from the pointer's position
// and carries the hovered bar's numbers as its tooltip.
function drawActivity(box, doc, width, st) {
  const range = obj(doc.range);
  const g = activityChart(doc.series, range.bucket, width);
  st.act = g;
  if (st.bar >= g.bars.length) st.bar = -1;
  st.hover = -1;
  const svg = s('svg', {
    class: 'us-svg', viewBox: `0 0 ${g.width} ${g.height}`, width: '100%', role: 'group',
    'aria-label': 'Transcriptions and audio hours over time', preserveAspectRatio: 'xMidYMid meet',
  });
  const right = g.left + g.iw;
  for (const line of g.grid) {
    svg.append(s('line', { class: 'us-grid', x1: g.left, x2: right, y1: line.y, y2: line.y }));
    svg.append(s('text', { class: 'us-axis', x: 28, y: line.y + 3, 'text-anchor': 'end' }, line.left));
    svg.append(s('text', { class: 'us-axis', x: right + 8, y: line.y + 3, 'text-anchor': 'start' }, line.right));
  }
  const past = g.bars.filter((b) => !b.future);
  const future = g.bars.filter((b) => b.future);
  // Every drawing of bars is a `us-bar` (the paths and the two marks); the layer that picks
  // them is the chart's `us-hit`.
  if (past.length) svg.append(s('path', { class: 'us-bars us-bar', d: barsPath(past, 2) }));
  if (future.length) svg.append(s('path', { class: 'us-bars us-bar is-future', d: barsPath(future, 2) }));
  svg.append(s('rect', { class: 'us-bar-mark us-bar', 'data-mark': 'hover', rx: 2, visibility: 'hidden' }));
  svg.append(s('rect', { class: 'us-bar-mark us-bar', 'data-mark': 'picked', rx: 2, visibility: 'hidden' }));
  if (g.path) svg.append(s('path', { class: 'us-line', d: g.path, fill: 'none' }));
  if (g.points.length) svg.append(s('path', { class: 'us-dot', d: dotsPath(g.points, 3), 'aria-hidden': 'true' }));
  for (const l of g.labels) svg.append(s('text', { class: 'us-axis us-xlabel', x: r1(l.x), y: l.y, 'text-anchor': 'middle' }, l.text));
  const midY = g.top + g.ih / 2;
  svg.append(s('text', { class: 'us-axis us-axis-title', x: 10, y: midY, 'text-anchor': 'middle', transform: `rotate(-90 10 ${midY})` }, 'Transcriptions'));
  svg.append(s('text', { class: 'us-axis us-axis-title', x: g.width - 6, y: midY, 'text-anchor': 'middle', transform: `rotate(90 ${g.width - 6} ${midY})` }, 'Audio hours'));
  const layer = s('rect', { class: 'us-bar-hit us-hit', x: g.left, y: 0, width: g.iw, height: g.top + g.ih, fill: 'transparent' }, s('title', {}));
  layer.addEventListener('pointermove', (e) => hoverBar(box, barFromPointer(svg, e, st), st));
  layer.addEventListener('pointerleave', () => hoverBar(box, -1, st));
  layer.addEventListener('click', (e) => {
    const i = barFromPointer(svg, e, st);
    if (i >= 0) pickBar(box, i, st);
  });
  svg.append(layer);
  box.replaceChildren(svg);
  placeMark(box, 'picked', st.bar, st);
}

// The bar under a pointer event over the activity chart, or -1.
function barFromPointer(svg, e, st) {
  const g = st.act;
  const r = svg.getBoundingClientRect();
  if (!g || !(r.width > 0)) return -1;
  return barIndexAt(g, ((e.clientX - r.left) * g.width) / r.width);
}

// Puts the hover or picked mark over bar i (or hides it for -1).
function placeMark(box, which, i, st) {
  const mark = box.querySelector(`.us-bar-mark[data-mark="${which}"]`);
  const b = st.act && i >= 0 ? st.act.bars[i] : null;
  if (!mark) return;
  mark.classList.toggle(`is-${which}`, !!b);
  if (!b) {
    mark.setAttribute('visibility', 'hidden');
    return;
  }
  mark.setAttribute('x', r1(b.x));
  mark.setAttribute('y', r1(b.y));
  mark.setAttribute('width', r1(b.w));
  mark.setAttribute('height', r1(b.h));
  mark.classList.toggle('is-future', b.future);
  mark.removeAttribute('visibility');
}

function hoverBar(box, i, st) {
  if (i === st.hover) return;
  st.hover = i;
  placeMark(box, 'hover', i, st);
  const tip = box.querySelector('.us-bar-hit title');
  if (tip) tip.textContent = i >= 0 ? st.act.bars[i].detail : '';
}

function pickBar(box, i, st) {
  const b = st.act ? st.act.bars[i] : null;
  if (!b) return;
  st.bar = i;
  const cardEl = box.closest('.us-card');
  placeMark(box, 'picked', i, st);
  const line = cardEl ? cardEl.querySelector('.us-detail') : null;
  if (line) {
    line.textContent = b.detail;
    line.classList.add('is-set');
  }
}

// The chart's keys: Left and Right step through the bars, Home and End go to the ends.
function barKey(box, key, st) {
  const n = st.act ? st.act.bars.length : 0;
  if (!n) return false;
  const at = st.bar;
  let i;
  if (key === 'ArrowRight') i = at < 0 ? 0 : Math.min(n - 1, at + 1);
  else if (key === 'ArrowLeft') i = at < 0 ? n - 1 : Math.max(0, at - 1);
  else if (key === 'Home') i = 0;
  else if (key === 'End') i = n - 1;
  else if ((key === 'Enter' || key === ' ') && at >= 0) i = at;
  else return false;
  pickBar(box, i, st);
  return true;
}

function drawHeat(box, doc, width, st) {
  if (!st.heat || st.heat.doc !== doc) st.heat = { doc, grid: whenGrid(doc.recordings) };
  const g = heatChart(doc.recordings, width, st.heat.grid);
  const svg = s('svg', {
    class: 'us-svg us-heat', viewBox: `0 0 ${g.width} ${g.height}`, width: '100%', role: 'group', 'aria-label': 'When you transcribe',
  });
  BANDS.forEach((b, i) => svg.append(s('text', { class: 'us-axis us-band', x: 0, y: i * 28 + 18 }, b.name)));
  DAYS.forEach((d, i) => svg.append(s('text', { class: 'us-axis', x: r1(72 + i * g.cw + g.cw / 2), y: g.height - 6, 'text-anchor': 'middle' }, d)));
  for (const c of g.cells) {
    const rect = s('rect', { class: ['us-cell', c.on && 'is-on'], x: r1(c.x), y: c.y, width: r1(c.w), height: c.h, rx: 5, 'fill-opacity': c.opacity });
    svg.append(hit(rect, c.detail));
  }
  box.replaceChildren(svg);
}

export { s, hit, drawActivity, drawHeat, barKey };

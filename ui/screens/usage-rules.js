// The Usage report's rules: number and date formats, the reading-time arithmetic and the
// charts' geometry (scales, bars, the line path, the donut's rows, the weekday-by-time-of-day
// grid). They need no page, so the tests run them in Node too.
// The screen itself is screens/usage.js.

// ---- formats (fixed English forms) ------------------------------------------------------

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const arr = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const str = (v) => (typeof v === 'string' ? v : '');
const plural = (n, one, many) => (n === 1 ? one : many);

function int(n) {
  const v = Math.round(num(n));
  const s = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return v < 0 ? `-${s}` : s;
}

function hm(m) {
  const v = Math.round(num(m));
  if (v < 60) return `${v}m`;
  const hr = Math.floor(v / 60);
  const r = v % 60;
  if (hr >= 100) return `${int(hr)}h`;
  return r ? `${hr}h ${r}m` : `${hr}h`;
}

function fmtMin(m) {
  const v = Math.round(num(m));
  if (v < 60) return `${v} min`;
  const hr = Math.floor(v / 60);
  const r = v % 60;
  if (r !== 0 && hr < 100) return `${hr} h ${r} min`;
  return `${int(hr)} h`;
}

function fmtTs(s) {
  const v = Math.max(0, Math.floor(num(s)));
  const hr = Math.floor(v / 3600);
  const m = Math.floor((v % 3600) / 60);
  const sec = String(v % 60).padStart(2, '0');
  return hr ? `${hr}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// An ISO date read as a UTC date: {y, m, d} or null.
function isoDate(v) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(str(v));
  if (!m) return null;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return Number.isNaN(d.getTime()) ? null : d;
}

function day(v) {
  const d = isoDate(v);
  return d ? `${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()}` : '';
}

function spanOfDays(a, b) {
  const x = isoDate(a);
  const y = isoDate(b);
  if (!y || !x || x.getTime() === y.getTime()) return day(a) || day(b);
  const tail = x.getUTCFullYear() !== y.getUTCFullYear() ? ` ${y.getUTCFullYear()}` : '';
  return `${day(a)} – ${day(b)}${tail}`;
}

// A service time (Unix seconds below 10^12, else milliseconds) as a Date, or null.
function toDate(v) {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return null;
  return new Date(v < 1e12 ? v * 1000 : v);
}

function ago(t, now = Date.now()) {
  const d = toDate(t);
  if (!d) return '';
  const s = Math.max(0, (now - d.getTime()) / 1000);
  if (s < 3600) return `${Math.max(1, Math.floor(s / 60))} min ago`;
  if (s < 86400) {
    const hr = Math.round(s / 3600);
    return hr === 1 ? '1 hour ago' : `${hr} hours ago`;
  }
  const days = Math.floor(s / 86400);
  if (days < 14) return days === 1 ? '1 day ago' : `${days} days ago`;
  const w = Math.floor(days / 7);
  return `${w} weeks ago`;
}

function pct(cur, prev) {
  const p = num(prev);
  if (p === 0) return null;
  return Math.round(((num(cur) - p) / p) * 100);
}

const SPANS = [
  { key: '7d', label: 'Last 7 days', prev: 'previous 7 days', words: 'in the last 7 days' },
  { key: '30d', label: 'Last 30 days', prev: 'previous 30 days', words: 'in the last 30 days' },
  { key: '90d', label: 'Last 90 days', prev: 'previous 90 days', words: 'in the last 90 days' },
  { key: 'week', label: 'This week', prev: 'last week', words: 'this week' },
  { key: 'month', label: 'This month', prev: 'last month', words: 'this month' },
  { key: 'all', label: 'All time', prev: null, words: 'so far' },
];
const spanOf = (k) => SPANS.find((s) => s.key === k) || SPANS[1];

// {up, text} of a change against the previous span, or null.
function delta(cur, prev, key) {
  const p = pct(cur, prev);
  if (p === null || key === 'all') return null;
  return { up: p >= 0, text: `${p >= 0 ? '+' : ''}${p}% vs. ${spanOf(key).prev}` };
}

function speedText(x) {
  if (x >= 10) return `${Math.round(x)}×`;
  return `${(Math.round(x * 10) / 10).toFixed(1).replace(/\.0$/, '')}×`;
}

const READ_WPM = 250;
const WORKDAY_MIN = 480;

function timeSaved(minutes, words) {
  const R = num(words) / READ_WPM;
  const S = Math.max(0, num(minutes) - R);
  const speed = R > 0 ? num(minutes) / R : 0;
  return { R, S, speed, workdays: S / WORKDAY_MIN };
}

// ---- chart rules ------------------------------------------------------------------------

function nice(x) {
  if (!(x > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(x));
  const f = x / p;
  const k = f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10;
  return p * k;
}

const r1 = (v) => Math.round(v * 10) / 10;
// One decimal, as toFixed(1) of the rounded value writes it, without toFixed: the paths
// of a year's chart call this thousands of times per drawing.
const c1 = (v) => {
  const n = Math.round(v * 10);
  const m = n < 0 ? -n : n;
  return `${n < 0 ? '-' : ''}${Math.floor(m / 10)}.${m % 10}`;
};

// The smooth line through the points: cubic curves whose control points sit at the
// horizontal midpoint, at the previous point's and this point's heights.
function linePath(points) {
  if (points.length < 2) return '';
  let d = `M${c1(points[0][0])} ${c1(points[0][1])}`;
  for (let i = 1; i < points.length; i += 1) {
    const [px, py] = points[i - 1];
    const [x, y] = points[i];
    const mx = (px + x) / 2;
    d += ` C${c1(mx)} ${c1(py)} ${c1(mx)} ${c1(y)} ${c1(x)} ${c1(y)}`;
  }
  return d;
}

const chartWidth = (w) => (num(w) > 0 ? Math.max(280, Math.round(w)) : 320);

// The activity chart's geometry at width w (the box's width).
function activityChart(series, bucket, w) {
  const Wd = chartWidth(w);
  const H = 250;
  const top = 12;
  const iw = Wd - 76;
  const ih = 208;
  const list = arr(series);
  const n = Math.max(1, list.length);
  const bw = iw / n;
  let maxRec = 0;
  let maxMin = 0;
  for (const b of list) {
    maxRec = Math.max(maxRec, num(b.recordings));
    maxMin = Math.max(maxMin, num(b.minutes));
  }
  const step = nice(Math.max(1, maxRec) / 4);
  const cMax = Math.max(4, Math.ceil(step) * 4);
  const hMax = nice(Math.max(0.5, maxMin / 60));
  const base = top + ih;
  const grid = [];
  for (let g = 0; g <= 4; g += 1) {
    grid.push({ y: top + ih - (ih * g) / 4, left: String(r1((cMax * g) / 4)), right: `${r1((hMax * g) / 4)}h` });
  }
  const bars = [];
  const points = [];
  const labels = [];
  const every = Math.max(1, Math.ceil(n / Math.max(2, Math.floor(iw / 64))));
  list.forEach((b, i) => {
    const x = 36 + i * bw;
    const hgt = Math.max(1, (ih * (num(b.minutes) / 60)) / hMax);
    const rec = num(b.recordings);
    const chats = num(b.chats);
    // The numbers of a bar are written when asked for: a chart of a year shows one at a time.
    let detail = null;
    bars.push({
      x: x + 0.18 * bw, y: base - hgt, w: Math.max(2, 0.64 * bw), h: hgt, future: b.future === true,
      get detail() {
        if (detail === null) {
          detail = `${spanOfDays(b.start, b.end)}: ${int(rec)} ${plural(rec, 'transcription', 'transcriptions')}, `
            + `${fmtMin(b.minutes)} of audio, read in ${fmtMin(num(b.words) / READ_WPM)}`;
          if (chats) detail += `, ${int(chats)} ${plural(chats, 'chat question', 'chat questions')}`;
        }
        return detail;
      },
    });
    if (b.future !== true) points.push([x + bw / 2, top + ih - (ih * rec) / cMax]);
    if (i % every === 0) {
      const label = str(b.label);
      const text = bucket === 'month' || (bucket === 'day' && label !== '' && label.length <= 3) ? label : day(b.start);
      labels.push({ x: x + bw / 2, y: H - 8, text });
    }
  });
  return { width: Wd, height: H, left: 36, top, iw, ih, bw, cMax, hMax, grid, bars, points, path: linePath(points), labels };
}

// A dense chart is drawn as a few paths, not one element per mark: hundreds of SVG
// elements cost the engine far more to build, style and lay out than one long path.

// Rectangles {x, y, w, h} as one path, each a closed sub-path with corners of radius r
// (clamped to half the side, as a rect's rx is).
function barsPath(bars, r = 0) {
  let d = '';
  for (const b of bars) {
    const k = Math.min(r, b.w / 2, b.h / 2);
    if (k > 0) {
      const a = c1(k);
      d += `M${c1(b.x + k)} ${c1(b.y)}h${c1(b.w - 2 * k)}a${a} ${a} 0 0 1 ${a} ${a}v${c1(b.h - 2 * k)}`
        + `a${a} ${a} 0 0 1 -${a} ${a}h-${c1(b.w - 2 * k)}a${a} ${a} 0 0 1 -${a} -${a}v-${c1(b.h - 2 * k)}a${a} ${a} 0 0 1 ${a} -${a}z`;
    } else d += `M${c1(b.x)} ${c1(b.y)}h${c1(b.w)}v${c1(b.h)}h-${c1(b.w)}z`;
  }
  return d;
}

// Circles of radius r around the points, as one path.
function dotsPath(points, r) {
  let d = '';
  for (const [x, y] of points) d += `M${c1(x - r)} ${c1(y)}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 -${2 * r} 0z`;
  return d;
}

// The bucket whose column holds x (chart units), or -1 left or right of the plot.
function barIndexAt(g, x) {
  if (!g || !(g.bw > 0) || !Number.isFinite(x)) return -1;
  const i = Math.floor((x - g.left) / g.bw);
  return i >= 0 && i < g.bars.length ? i : -1;
}

const GREY_ROWS = new Set(['Other', 'Unclassified', 'Not summarised yet']);
const PALETTE = ['--accent-2', '--accent', '--meter-mid', '--accent-3', '--muted', '--badge-warn-fg', '--text-2', '--info'];

// The donut's rows for a subject (`type` or `topic`) and measure (`count` or `minutes`).
function donutRows(doc, subject, measure) {
  const src = subject === 'topic'
    ? arr(doc.themes).map((t) => ({ label: str(t.name), count: num(t.recordings), minutes: num(t.minutes) }))
    : arr(doc.content_types).map((t) => ({ label: str(t.label), count: num(t.count), minutes: num(t.minutes) }));
  const merged = new Map();
  for (const r of src) {
    const m = merged.get(r.label);
    if (m) { m.count += r.count; m.minutes += r.minutes; } else merged.set(r.label, { ...r });
  }
  const v = (r) => (measure === 'minutes' ? r.minutes : r.count);
  const all = [...merged.values()];
  const named = all.filter((r) => r.label !== 'Other' && v(r) > 0).sort((a, b) => v(b) - v(a));
  const kept = named.slice(0, 6);
  const rest = named.slice(6).concat(all.filter((r) => r.label === 'Other'));
  if (rest.length) {
    const other = { label: 'Other', count: 0, minutes: 0 };
    for (const r of rest) { other.count += r.count; other.minutes += r.minutes; }
    if (v(other) > 0) kept.push(other);
  }
  const total = kept.reduce((s, r) => s + v(r), 0);
  let colour = 0;
  return {
    total,
    rows: kept.map((r) => {
      const grey = GREY_ROWS.has(r.label);
      const out = {
        ...r,
        value: v(r),
        share: total > 0 ? v(r) / total : 0,
        colour: grey ? '--border-strong' : PALETTE[colour % PALETTE.length],
      };
      if (!grey) colour += 1;
      return out;
    }),
  };
}

const BANDS = [
  { name: 'Early', from: 5, to: 9 },
  { name: 'Morning', from: 9, to: 12 },
  { name: 'Midday', from: 12, to: 14 },
  { name: 'Afternoon', from: 14, to: 17 },
  { name: 'Evening', from: 17, to: 21 },
  { name: 'Night', from: 21, to: 29 },
];
const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const LONG_DAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];

// Minutes and counts by band (rows) and weekday (columns, Monday first), in local time;
// what happens after midnight belongs to the night before.
function whenGrid(recordings) {
  const cells = BANDS.map(() => DAYS.map(() => ({ minutes: 0, count: 0 })));
  for (const r of arr(recordings)) {
    const d = toDate(r.created_at) || toDate(r.completed_at);
    if (!d) continue;
    let hr = d.getHours();
    let wd = (d.getDay() + 6) % 7;
    if (hr < 5) {
      hr += 24;
      wd = (wd + 6) % 7;
    }
    const b = BANDS.findIndex((x) => hr >= x.from && hr < x.to);
    if (b < 0) continue;
    cells[b][wd].minutes += num(r.minutes);
    cells[b][wd].count += 1;
  }
  return cells;
}

// `grid` is whenGrid(recordings), given when the caller already has it (a redraw at a new
// width has the same recordings).
function heatChart(recordings, w, grid = whenGrid(recordings)) {
  const Wd = chartWidth(w);
  const cw = (Wd - 76) / 7;
  let M = 1;
  for (const row of grid) for (const c of row) M = Math.max(M, c.minutes);
  const cells = [];
  grid.forEach((row, b) => row.forEach((c, d) => {
    const where = `${LONG_DAYS[d]} ${BANDS[b].name.toLowerCase()}`;
    cells.push({
      band: b,
      day: d,
      x: 72 + d * cw + 2,
      y: b * 28 + 2,
      w: Math.max(1, cw - 4),
      h: 24,
      on: c.minutes > 0,
      opacity: c.minutes > 0 ? (0.2 + (0.8 * c.minutes) / M).toFixed(2) : null,
      detail: c.minutes > 0
        ? `${where}: ${fmtMin(c.minutes)} across ${int(c.count)} ${plural(c.count, 'transcription', 'transcriptions')}`
        : `${where}: nothing`,
    });
  }));
  return { width: Wd, height: 6 * 28 + 24, cw, cells };
}

export {
  int, hm, fmtMin, fmtTs, day, spanOfDays, ago, pct, delta, speedText, timeSaved,
  nice, linePath, activityChart, barsPath, dotsPath, barIndexAt, donutRows, whenGrid, heatChart, BANDS, DAYS, SPANS,
  // shared with the screen
  num, arr, obj, str, plural, r1, spanOf, READ_WPM,
};

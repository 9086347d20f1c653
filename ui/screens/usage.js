// Workspace screen "usage": what the account transcribed over a chosen span, from one
// service document per span: six headline figures with their change, the activity chart,
// the breakdown donut, top folders or topics, recent transcriptions, time saved by reading,
// the weekday-by-time-of-day heat map, chats, habits, and open items. The screen computes
// only the reading-time arithmetic, the breakdown's grouping, the heat map's cells and the
// chart geometry; every text from the service goes in as text (SVG text nodes included).
//
// The pure rules (formats and chart geometry) are screens/usage-rules.js, and the drawing of
// the activity chart and the heat map screens/usage-charts.js.

import F from './frame.js';
import {
  int, hm, fmtMin, fmtTs, day, ago, pct, delta, speedText, timeSaved, donutRows,
  SPANS, num, arr, obj, str, plural, spanOf, READ_WPM,
} from './usage-rules.js';
import { s, hit, drawActivity, drawHeat, barKey } from './usage-charts.js';

const h = F.h;

// ---- icons ------------------------------------------------------------------------------

const ICONS = {
  doc: ['M7 3.5h7l4 4V20a.5.5 0 0 1-.5.5h-10A.5.5 0 0 1 6.5 20V4a.5.5 0 0 1 .5-.5z', 'M14 3.5V8h4', 'M9.5 13h5', 'M9.5 16.5h5'],
  clock: ['M12 20.5a8.5 8.5 0 1 0 0-17 8.5 8.5 0 0 0 0 17z', 'M12 7.5V12l3 2'],
  lines: ['M5 7h14', 'M5 12h14', 'M5 17h9'],
  chat: ['M5 5.5h14a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1h-8l-4 3v-3H5a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1z'],
  eye: ['M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z', 'M12 14.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z'],
  back: ['M12 20.5a8.5 8.5 0 1 0-8.2-10.7', 'M3.5 5v4.5H8', 'M12 8v4l2.5 1.5'],
  folder: ['M3.5 7a1.5 1.5 0 0 1 1.5-1.5h4l2 2h8a1.5 1.5 0 0 1 1.5 1.5v8.5A1.5 1.5 0 0 1 19 19H5a1.5 1.5 0 0 1-1.5-1.5z'],
  people: ['M9 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M3.5 19a5.5 5.5 0 0 1 11 0', 'M16 11a2.5 2.5 0 1 0 0-5', 'M17 14.2a4.5 4.5 0 0 1 3.5 4.3'],
  mic: ['M12 14.5a3 3 0 0 0 3-3v-5a3 3 0 0 0-6 0v5a3 3 0 0 0 3 3z', 'M6 11.5a6 6 0 0 0 12 0', 'M12 17.5v3'],
  cap: ['M2.5 9.5 12 5l9.5 4.5L12 14z', 'M6.5 11.5V16c1.5 1.5 3.5 2 5.5 2s4-.5 5.5-2v-4.5'],
  broadcast: ['M12 13a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3z', 'M8.5 15a5 5 0 0 1 0-7', 'M15.5 8a5 5 0 0 1 0 7', 'M6 17.5a8.5 8.5 0 0 1 0-12', 'M18 5.5a8.5 8.5 0 0 1 0 12'],
  screen: ['M3.5 5.5h17v11h-17z', 'M9 20h6', 'M12 16.5V20'],
  calendar: ['M4.5 6.5h15v13h-15z', 'M4.5 10.5h15', 'M8.5 4v4', 'M15.5 4v4'],
  info: ['M12 20.5a8.5 8.5 0 1 0 0-17 8.5 8.5 0 0 0 0 17z', 'M12 11v5', 'M12 8h.01'],
  spark: ['M12 3.5l1.8 5.2 5.2 1.8-5.2 1.8L12 17.5l-1.8-5.2L5 10.5l5.2-1.8z'],
  plus: ['M12 5v14', 'M5 12h14'],
  up: ['M7 17 17 7', 'M9 7h8v8'],
  down: ['M7 7l10 10', 'M17 9v8H9'],
};

const icon = (name, size = 16) => F.icon(ICONS[name] || ICONS.doc, { size });

// ---- content kinds ----------------------------------------------------------------------

const KINDS = {
  group_meeting: ['Meetings', 'Meeting', 'people', 'ok'],
  one_on_one_call: ['One-on-one calls', 'Call', 'people', 'ok'],
  customer_call: ['Customer calls', 'Customer call', 'people', 'ok'],
  interview: ['Interviews', 'Interview', 'mic', 'gold'],
  voice_note: ['Voice notes', 'Voice note', 'mic', 'gold'],
  dictation: ['Dictation', 'Dictation', 'mic', 'gold'],
  lecture: ['Lectures', 'Lecture', 'cap', 'warn'],
  sermon: ['Sermons', 'Sermon', 'cap', 'warn'],
  podcast: ['Podcasts', 'Podcast', 'broadcast', 'lime'],
  music: ['Music', 'Music', 'broadcast', 'lime'],
  presentation: ['Presentations', 'Presentation', 'screen', 'ink'],
};
const kindOf = (k) => {
  const e = Object.prototype.hasOwnProperty.call(KINDS, k) ? KINDS[k] : null;
  return e ? { one: e[1], icon: e[2], tone: e[3] } : { one: '', icon: 'doc', tone: 'ink' };
};

// ---- state ------------------------------------------------------------------------------

const STORE_KEY = 'tallowmere_usage_range';
const st = {
  span: '30d',
  cache: new Map(),
  doc: null,
  docSpan: null,
  measure: 'count',
  subject: 'type',
  subjectChosen: false,
  token: 0,
  ctl: null,
  boxes: {},
  // The activity chart's geometry as last drawn, its picked bar and the bar under the pointer.
  act: null,
  bar: -1,
  hover: -1,
  // The heat map's cells of the document shown (a redraw keeps them), the widths the
  // charts were last drawn at, and the observer of their boxes.
  heat: null,
  widths: { activity: 0, heat: 0 },
  boxObserver: null,
  observer: null,
  lastWidth: 0,
  redrawTimer: null,
  escHandler: null,
  wired: false,
};
try {
  const v = localStorage.getItem(STORE_KEY);
  if (SPANS.some((x) => x.key === v)) st.span = v;
} catch { /* storage unavailable: the default span */ }

function tm() { return F.tm(); }
function track(event, props) {
  const t = tm();
  if (t && typeof t.track === 'function') {
    try { t.track(event, props); } catch { /* ignored */ }
  }
}
function go(name, opts) {
  const t = tm();
  if (t && typeof t.showScreen === 'function') t.showScreen(name, opts);
}

// ---- the request ------------------------------------------------------------------------

function serverSentence(r) {
  const d = r.data || {};
  let v = '';
  if (d.detail && typeof d.detail === 'object' && !Array.isArray(d.detail)) v = str(d.detail.error) || str(d.detail.message);
  else v = str(d.detail);
  if (!v) v = str(d.error) || str(d.message);
  v = v.trim();
  if (v) return v;
  if (r.text) return F.cut(r.text, 160);
  return r.status ? `HTTP ${r.status}` : 'HTTP error';
}

function tzOffset() {
  const o = -new Date().getTimezoneOffset();
  return o === 0 ? 0 : o;
}

// {kind: 'doc', doc} | {kind: 'signed-out'} | {kind: 'error', message}
function request(key) {
  if (st.cache.has(key)) return st.cache.get(key);
  const path = `/v1/usage-report${F.query([['range', key], ['tz', String(tzOffset())]])}`;
  const p = F.api('GET', path).then((r) => {
    if (r.failed) return { kind: 'error', message: r.error ? F.failureSentence(r.error, 'usage') : 'network' };
    if (r.status === 401) return { kind: 'signed-out' };
    if (!r.ok) return { kind: 'error', message: serverSentence(r) };
    return { kind: 'doc', doc: r.data };
  }).then((res) => {
    if (res.kind !== 'doc' && st.cache.get(key) === p) st.cache.delete(key);
    return res;
  });
  st.cache.set(key, p);
  return p;
}

// ---- building blocks --------------------------------------------------------------------

function header(ctl) {
  const select = h('select', { class: 'us-span-select', id: 'us-span', data: { role: 'span' } },
    SPANS.map((x) => h('option', { value: x.key, selected: x.key === st.span }, x.label)));
  select.value = st.span;
  return h('header', { class: 'us-header' },
    h('div', { class: 'us-titles' },
      h('h2', { class: 'us-title' }, 'Usage'),
      h('p', { class: 'us-lede' }, "See how you're using TallowMere: what you transcribed, how fast you read it, and where your time went.")),
    ctl.signedIn ? h('label', { class: 'us-span' },
      h('span', { class: 'visually-hidden' }, 'Span'),
      icon('calendar', 15),
      select) : null);
}

function infoButton(id, note) {
  return { button: h('button', { type: 'button', class: 'us-info', 'aria-label': 'About these numbers', 'aria-expanded': 'false', data: { act: 'info', note: id } }, icon('info', 15)),
    note: h('p', { class: 'us-note', id: `us-note-${id}`, hidden: true }, note) };
}

// A card: title, sub-line, optional action on the right, then the body.
function card({ title, sub, action, info, cls }, ...body) {
  const inf = info ? infoButton(info.id, info.text) : null;
  return h('section', { class: ['us-card', cls] },
    h('div', { class: 'us-card-head' },
      h('div', { class: 'us-card-titles' },
        h('h3', { class: 'us-card-title' }, title),
        sub ? h('p', { class: 'us-card-sub' }, sub) : null),
      inf ? inf.button : null,
      action || null),
    inf ? inf.note : null,
    body);
}

const detailLine = (text, id) => h('p', { class: 'us-detail', id, 'aria-live': 'polite' }, text || '');

function viewAll(act) {
  return h('button', { type: 'button', class: 'us-viewall', data: { act } }, 'View all');
}

function meter(value, max) {
  const el = h('span', { class: 'us-meter-bar' });
  el.style.width = `${Math.max(0, Math.min(100, (100 * value) / Math.max(1, max)))}%`;
  return h('span', { class: 'us-meter', 'aria-hidden': 'true' }, el);
}

function kpi({ icon: ic, tone, label, figure, foot }) {
  return h('div', { class: 'us-kpi' },
    h('span', { class: ['us-kpi-icon', `us-tone-${tone}`] }, icon(ic, 18)),
    h('div', { class: 'us-kpi-text' },
      h('p', { class: 'us-kpi-label' }, label),
      h('p', { class: 'us-kpi-figure' }, figure),
      h('p', { class: 'us-kpi-foot' }, foot)));
}

function changeFoot(d, fallback) {
  if (!d) return fallback;
  return h('span', { class: ['us-change', d.up ? 'is-up' : 'is-down'] }, icon(d.up ? 'up' : 'down', 12), d.text);
}

// ---- the report -------------------------------------------------------------------------

// Draws the report of span `k` from the service's document: the headline figures, then
// four rows of cards, then the charts into their boxes.
function renderReport(ctl, doc, k) {
  const sp = spanOf(k);
  const stats = obj(doc.stats);
  if (num(stats.recordings) === 0) {
    renderNothing(ctl, stats, sp);
    return;
  }
  const ts = timeSaved(stats.minutes, obj(doc.value).words);
  chooseSubject(doc);
  const boxes = newChartBoxes();
  const kpis = kpiRow(doc, k, ts);
  const row1 = activityRow(doc, boxes);
  const row2 = h('div', { class: 'us-row us-row-3' }, topCard(doc), recentCard(doc), savedCard(doc, ts, sp));
  const row3 = h('div', { class: 'us-row us-row-3' }, heatCard(boxes), chatsCard(doc, sp), habitsCard(doc));
  const row4 = focusRow(doc);
  ctl.fill(h('div', { class: 'us-page' }, header(ctl), kpis, row1, row2, row3, row4));
  drawDonut();
  drawCharts(true);
  watchBoxes();
}

// A span without a transcription: one card that says so and offers a new one.
function renderNothing(ctl, stats, sp) {
  st.boxes = {};
  ctl.fill(h('div', { class: 'us-page' }, header(ctl),
    h('div', { class: 'us-card us-nothing' },
      h('p', {}, `Nothing transcribed ${sp.words}. `
        + (num(obj(stats.all_time).recordings) > 0 ? 'Pick a longer span to see your trend.' : 'Add a recording and this page fills in.')),
      h('button', { type: 'button', class: 'btn-sm', data: { act: 'new' } }, icon('plus', 14), 'New transcription'))));
}

// The six headline figures, each with its change against the span before.
function kpiRow(doc, k, ts) {
  const stats = obj(doc.stats);
  const prev = obj(stats.prev);
  const value = obj(doc.value);
  const chats = obj(doc.chats);
  const since = `since ${day(obj(doc.range).start)}`;
  const recs = num(stats.recordings);
  const q = num(chats.questions);
  let chatFoot;
  if (q) {
    chatFoot = changeFoot(delta(q, obj(chats.prev).questions, k),
      `in ${int(chats.sessions)} ${plural(num(chats.sessions), 'chat', 'chats')} on ${int(chats.recordings)} ${plural(num(chats.recordings), 'recording', 'recordings')}`);
  } else chatFoot = 'open a transcript and ask it anything';
  return h('div', { class: 'us-kpis' },
    kpi({ icon: 'doc', tone: 'lime', label: 'Total transcriptions', figure: int(recs), foot: changeFoot(delta(recs, prev.recordings, k), since) }),
    kpi({ icon: 'clock', tone: 'ok', label: 'Audio processed', figure: hm(stats.minutes), foot: changeFoot(delta(stats.minutes, prev.minutes, k), since) }),
    kpi({ icon: 'lines', tone: 'ink', label: 'Words captured', figure: int(value.words), foot: changeFoot(delta(value.words, prev.words, k), 'searchable, with timestamps') }),
    kpi({ icon: 'eye', tone: 'gold', label: 'Reading time', figure: hm(ts.R),
      foot: ts.speed > 0 ? [h('span', { class: 'us-change is-up' }, `${speedText(ts.speed)} faster`), ' than listening'] : '' }),
    kpi({ icon: 'back', tone: 'warn', label: 'Estimated time saved', figure: hm(ts.S), foot: 'vs. listening to the audio' }),
    kpi({ icon: 'chat', tone: 'lime', label: 'Chat questions', figure: int(q), foot: chatFoot }));
}

// The breakdown's subject, unless the user chose one: topics when types say too little.
function chooseSubject(doc) {
  if (st.subjectChosen) return;
  const types = arr(doc.content_types);
  const sum = types.reduce((a, t) => a + num(t.count), 0);
  const uncl = types.filter((t) => t.label === 'Unclassified').reduce((a, t) => a + num(t.count), 0);
  st.subject = sum > 0 && uncl / sum >= 0.4 ? 'topic' : 'type';
}

// The empty boxes the charts are drawn into (st.boxes), with no bar picked or hovered.
function newChartBoxes() {
  st.act = null;
  st.bar = -1;
  st.hover = -1;
  st.boxes = {
    // One tab stop for the whole chart: the arrow keys move the picked bar, whose numbers
    // the detail line under it reads out.
    activity: h('div', {
      class: 'us-chart us-chart-activity', tabindex: '0', role: 'group',
      'aria-label': 'Transcriptions and audio hours over time', 'aria-describedby': 'us-activity-detail',
      'aria-keyshortcuts': 'ArrowLeft ArrowRight Home End',
    }),
    heat: h('div', { class: 'us-chart us-chart-heat' }),
    donut: h('div', { class: 'us-donut' }),
    legend: h('ul', { class: 'us-legend' }),
    switches: null,
  };
  return st.boxes;
}

// A row of toggle buttons (measure or subject) with the current one pressed.
function segSwitch(kind, options, current) {
  return h('div', { class: ['us-seg', `us-seg-${kind}`], role: 'group', 'aria-label': kind === 'measure' ? 'Measure' : 'Subject' },
    options.map(([v, label]) => h('button', { type: 'button', class: 'us-seg-btn', 'aria-pressed': v === current ? 'true' : 'false', data: { act: kind, value: v } }, label)));
}

// First row: the activity chart and the breakdown donut.
function activityRow(doc, boxes) {
  const unit = { day: 'day', week: 'week', month: 'month' }[obj(doc.range).bucket] || 'period';
  const measureSwitch = segSwitch('measure', [['count', 'Count'], ['minutes', 'Audio hours']], st.measure);
  const subjectSwitch = segSwitch('subject', [['type', 'Type'], ['topic', 'Topic']], st.subject);
  return h('div', { class: 'us-row us-row-main' },
    card({ title: 'Your activity', sub: `Transcriptions and audio hours per ${unit}.`, cls: 'us-card-activity' },
      h('div', { class: 'us-key' },
        h('span', { class: 'us-key-item us-key-bars' }, h('span', { class: 'us-key-swatch' }), 'Audio hours'),
        h('span', { class: 'us-key-item us-key-line' }, h('span', { class: 'us-key-swatch' }), 'Transcriptions')),
      boxes.activity,
      detailLine(`Tap a bar for that ${unit}'s numbers.`, 'us-activity-detail')),
    card({ title: 'By content type', sub: 'Breakdown of your transcriptions.', action: measureSwitch, cls: 'us-card-breakdown' },
      subjectSwitch,
      h('div', { class: 'us-donut-wrap' }, boxes.donut, boxes.legend),
      detailLine('')));
}

// Second row, first card: the top folders, or the top topics when there are no folders.
function topCard(doc) {
  const folders = arr(doc.folders);
  if (folders.length) {
    const top = folders.slice(0, 5);
    const max = Math.max(1, ...top.map((f) => num(f.minutes)));
    return card({ title: 'Top folders', sub: 'Your most active folders.', action: viewAll('folders') },
      h('div', { class: 'us-list' }, top.map((f) => h('button', { type: 'button', class: 'us-item is-link', data: { act: 'folders' } },
        h('span', { class: 'us-item-icon' }, icon('folder')),
        h('span', { class: 'us-item-main' },
          h('span', { class: 'us-item-title' }, str(f.name)),
          h('span', { class: 'us-item-meta' }, `${int(f.count)} ${plural(num(f.count), 'transcription', 'transcriptions')}`)),
        h('span', { class: 'us-item-figure' }, hm(f.minutes)),
        meter(num(f.minutes), max)))));
  }
  const themes = arr(doc.themes).filter((t) => t.name !== 'Other' && t.name !== 'Not summarised yet').slice(0, 5);
  const max = Math.max(1, themes.length ? num(themes[0].minutes) : 1);
  return card({ title: 'Top topics', sub: 'What you transcribed most.', action: viewAll('library') },
    h('div', { class: 'us-list' }, themes.map((t) => h('div', { class: 'us-item' },
      h('span', { class: 'us-item-icon' }, icon('spark')),
      h('span', { class: 'us-item-main' },
        h('span', { class: 'us-item-title' }, str(t.name)),
        h('span', { class: 'us-item-meta' }, `${int(t.recordings)} transcriptions`)),
      h('span', { class: 'us-item-figure' }, hm(t.minutes)),
      meter(num(t.minutes), max)))));
}

// Second row: the latest transcriptions.
function recentCard(doc) {
  return card({ title: 'Recent activity', sub: 'Your latest transcriptions.', action: viewAll('library') },
    h('div', { class: 'us-list' }, arr(doc.recordings).slice(0, 5).map((r) => {
      const kind = kindOf(r.use_case);
      const title = str(r.title).trim() || 'Recording';
      let meta = kind.one ? `${kind.one} • ` : '';
      meta += ago(r.completed_at);
      if (num(r.chats)) meta += ` • ${int(r.chats)} ${plural(num(r.chats), 'question', 'questions')}`;
      return h('button', { type: 'button', class: 'us-item is-link', data: { act: 'open', id: String(r.job_id ?? ''), title } },
        h('span', { class: ['us-item-icon', 'us-kind', `us-tone-${kind.tone}`] }, icon(kind.icon)),
        h('span', { class: 'us-item-main' },
          h('span', { class: 'us-item-title' }, title),
          h('span', { class: 'us-item-meta' }, meta)),
        h('span', { class: 'us-item-figure' }, hm(r.minutes)));
    })));
}

// One pickable bar of the Time saved card, `pctH` percent high.
function savedBar(cls, fig, label, pctH, detail) {
  const fill = h('span', { class: 'us-sbar-fill' });
  fill.style.height = `${pctH}%`;
  const col = h('div', { class: ['us-sbar-col', cls] },
    h('span', { class: 'us-sbar-fig' }, fig),
    h('span', { class: 'us-sbar-track' }, fill),
    h('span', { class: 'us-sbar-label' }, label));
  col.classList.add('us-hit');
  col.tabIndex = 0;
  col.setAttribute('role', 'button');
  col.setAttribute('aria-label', detail);
  col.dataset.detail = detail;
  return col;
}

// The sentence under the saved time: workdays got back, or how much faster reading was,
// and the summaries' reading time when they are long enough to count.
function savedNote(ts, value) {
  let note;
  if (ts.workdays >= 1) {
    const n = ts.workdays >= 10 ? String(Math.round(ts.workdays)) : String(Math.round(ts.workdays * 10) / 10);
    note = `That's ${n} full workdays you got back.`;
  } else {
    note = ts.speed > 0 ? `Reading took ${speedText(ts.speed)} less time than listening would have.` : 'Reading took less time than listening would have.';
  }
  if (num(value.summary_words) >= 125) note += ` The summaries alone read in ${fmtMin(num(value.summary_words) / READ_WPM)}.`;
  return note;
}

// Second row: listening against reading.
function savedCard(doc, ts, sp) {
  const stats = obj(doc.stats);
  const readPct = Math.max(3, Math.round((100 * ts.R) / Math.max(1, num(stats.minutes))));
  return card({
    title: 'Time saved', sub: 'Listening to the audio vs. reading the transcript.', cls: 'us-card-saved',
    info: { id: 'saved', text: 'Listening time is the length of the audio. Reading time is the transcript at 250 words a minute. The difference is the time you got back; a workday is 8 hours.' },
  },
  h('div', { class: 'us-saved' },
    h('div', { class: 'us-sbars' },
      savedBar('us-sbar-col--listen', hm(stats.minutes), 'Listening', 100, `Listening to all of it: ${fmtMin(stats.minutes)}`),
      savedBar('us-sbar-col--tm', hm(ts.R), 'Reading', readPct, `Reading the transcripts at 250 words a minute: ${fmtMin(ts.R)}`)),
    h('div', { class: 'us-saved-note' },
      h('p', {}, "You've saved ", h('b', { class: 'us-saved-fig' }, hm(ts.S)), ` ${sp.words}.`),
      h('p', {}, savedNote(ts, obj(doc.value))))),
  detailLine(''));
}

// Third row: the weekday-by-time-of-day heat map.
function heatCard(boxes) {
  return card({ title: 'When you transcribe', sub: 'Minutes by weekday and time of day, in your own clock.' }, boxes.heat, detailLine(''));
}

// Third row: the recordings asked about most.
function chatsCard(doc, sp) {
  const topChats = arr(obj(doc.chats).top);
  const maxQ = Math.max(1, ...topChats.map((c) => num(c.questions)));
  return card({
    title: 'Chats with your recordings', sub: 'The recordings you asked the most about.',
    info: { id: 'chats', text: 'A question is one message you sent in a transcript\'s chat. A chat is one sitting: one recording on one day. The recording may be older than this span.' },
  },
  topChats.length
    ? h('div', { class: 'us-list' }, topChats.map((c) => h('button', { type: 'button', class: 'us-item is-link', data: { act: 'open', id: String(c.job_id ?? ''), title: str(c.title) } },
      h('span', { class: 'us-item-icon' }, icon('chat')),
      h('span', { class: 'us-item-main' },
        h('span', { class: 'us-item-title' }, str(c.title) || 'Recording'),
        h('span', { class: 'us-item-meta' }, `${int(c.sessions)} ${plural(num(c.sessions), 'chat', 'chats')}`)),
      h('span', { class: 'us-item-figure' }, `${int(c.questions)} ${plural(num(c.questions), 'question', 'questions')}`),
      meter(num(c.questions), maxQ))))
    : h('p', { class: 'us-quiet' }, `No questions asked ${sp.words}. Open any transcript and ask it for a summary, a decision, or what someone said.`));
}

function habit(fig, label) {
  return h('div', { class: 'us-habit' }, h('p', { class: 'us-habit-fig' }, fig), h('p', { class: 'us-habit-label' }, label));
}

// Third row: how the account uses the service, from the document's signals.
function habitsCard(doc) {
  const chats = obj(doc.chats);
  const sig = obj(doc.signals);
  const habits = [
    habit([String(int(sig.active_days)), h('small', {}, ` / ${int(sig.span_days)}`)], 'days with a transcription'),
  ];
  if (sig.median_gap_days != null && typeof sig.median_gap_days === 'number') {
    habits.push(habit(sig.median_gap_days <= 1 ? 'Daily' : `Every ${Math.round(sig.median_gap_days)} days`, 'you come back'));
  }
  habits.push(habit(hm(sig.avg_recording_min), 'average recording'));
  habits.push(habit(`${int(sig.streak_weeks)} ${plural(num(sig.streak_weeks), 'week', 'weeks')}`, 'in a row'));
  habits.push(habit(int(num(chats.questions)), 'questions asked'));
  if (num(chats.recordings)) habits.push(habit(int(chats.recordings), plural(num(chats.recordings), 'recording asked about', 'recordings asked about')));
  if (num(sig.unnamed_minutes) >= 1) habits.push(habit(hm(sig.unnamed_minutes), 'not summarised yet'));
  return card({ title: 'Habits', sub: 'How you use TallowMere, not only how much.', cls: 'us-card-habits' }, h('div', { class: 'us-habits' }, habits));
}

// The kind of an open item as a chip: action, open question, decision or note.
function focusChip(kind) {
  const t = { action: ['Action', 'is-action'], question: ['Open question', 'is-question'], decision: ['Decision', 'is-decision'] }[kind] || ['Note', 'is-note'];
  return h('span', { class: ['us-chip', t[1]] }, t[0]);
}

// Fourth row (only when there is something in it): open items to pick up, and what each
// week was about.
function focusRow(doc) {
  const focus = obj(doc.focus);
  const pick = arr(focus.pick_up).slice(0, 5);
  const timeline = arr(focus.timeline).slice(0, 5);
  if (!pick.length && !timeline.length) return null;
  const titles = new Map(arr(doc.recordings).map((r) => [String(r.job_id), str(r.title)]));
  const cards = [];
  if (pick.length) {
    cards.push(card({ title: 'Pick up where you left off', sub: 'Open actions, questions and decisions, each linked to its moment.' },
      h('div', { class: 'us-list' }, pick.map((p) => {
        const title = titles.get(String(p.job_id)) || 'Recording';
        return h('button', { type: 'button', class: 'us-item us-pick is-link', data: { act: 'open', id: String(p.job_id ?? ''), title } },
          focusChip(p.kind),
          h('span', { class: 'us-item-main' }, h('span', { class: 'us-pick-text' }, str(p.text))),
          h('span', { class: 'us-item-figure' }, fmtTs(p.start_s)));
      }))));
  }
  if (timeline.length) {
    cards.push(card({ title: 'Week by week', sub: 'What each week was about.' },
      h('ol', { class: 'us-weeks' }, timeline.map((w) => h('li', {},
        h('span', { class: 'us-week-when' }, `Week of ${day(w.week_start)}`),
        h('span', { class: 'us-week-head' }, str(w.headline)))))));
  }
  return h('div', { class: ['us-row', cards.length === 2 ? 'us-row-2' : 'us-row-1'] }, cards);
}

// ---- the charts -------------------------------------------------------------------------

function drawDonut() {
  const { donut, legend } = st.boxes;
  if (!donut || !legend || !st.doc) return;
  const { rows, total } = donutRows(st.doc, st.subject, st.measure);
  const C = 2 * Math.PI * 78;
  const svg = s('svg', { class: 'us-svg us-donut-svg', viewBox: '0 0 200 200', role: 'group', 'aria-label': 'Breakdown' });
  svg.append(s('circle', { class: 'us-donut-track', cx: 100, cy: 100, r: 78, fill: 'none', 'stroke-width': 30 }));
  let before = 0;
  for (const r of rows) {
    const len = C * r.share;
    if (r.share > 0) {
      const drawn = rows.length > 1 ? len - Math.min(2, len / 3) : len;
      const arc = s('circle', {
        class: 'us-arc', cx: 100, cy: 100, r: 78, fill: 'none', 'stroke-width': 30,
        'stroke-dasharray': `${drawn.toFixed(2)} ${(C - drawn).toFixed(2)}`,
        'stroke-dashoffset': (-before).toFixed(2),
        transform: 'rotate(-90 100 100)',
      });
      arc.style.stroke = `var(${r.colour})`;
      const p = Math.round(r.share * 100);
      svg.append(hit(arc, `${r.label}: ${int(r.count)} ${plural(r.count, 'transcription', 'transcriptions')}, ${fmtMin(r.minutes)} (${p}%)`));
    }
    before += len;
  }
  svg.append(s('text', { class: 'us-donut-num', x: 100, y: 100, 'text-anchor': 'middle' }, st.measure === 'minutes' ? hm(total) : int(total)));
  svg.append(s('text', { class: 'us-donut-cap', x: 100, y: 122, 'text-anchor': 'middle' }, 'Total'));
  donut.replaceChildren(svg);
  legend.replaceChildren(...rows.map((r) => {
    const dot = h('span', { class: 'us-legend-dot' });
    dot.style.background = `var(${r.colour})`;
    return h('li', { class: 'us-legend-row' }, dot,
      h('span', { class: 'us-legend-label' }, r.label),
      h('span', { class: 'us-legend-fig' }, st.measure === 'minutes' ? hm(r.minutes) : int(r.count)),
      h('span', { class: 'us-legend-pct' }, `${Math.round(r.share * 100)}%`));
  }));
}

// Draws both charts at their boxes' widths. A fresh report (`fresh`) draws them at the
// widths they were last drawn at, when known, rather than stop for a layout of the page
// being built; the boxes' observer redraws, before the frame is painted, a chart whose
// box came out another width.
function drawCharts(fresh) {
  const doc = st.doc;
  const { activity, heat } = st.boxes;
  if (!doc || !Array.isArray(doc.series)) return;
  const widthOf = (box, key) => {
    if (!box || !box.isConnected) return null;
    if (fresh && st.widths[key] > 0) {
      box.dataset.guess = '1';
      return st.widths[key];
    }
    return box.clientWidth;
  };
  // Both widths first: one layout, not one per chart.
  const wa = widthOf(activity, 'activity');
  const wh = widthOf(heat, 'heat');
  if (wa !== null) drawChart('activity', wa);
  if (wh !== null) drawChart('heat', wh);
}

function drawChart(key, width) {
  const box = st.boxes[key];
  if (!box || !st.doc) return;
  if (key === 'activity') drawActivity(box, st.doc, width, st);
  else drawHeat(box, st.doc, width, st);
  box.dataset.drawnWidth = String(width);
  if (width > 0) st.widths[key] = width;
}

function watchBoxes() {
  if (typeof ResizeObserver !== 'function') return;
  if (!st.boxObserver) {
    // Only a chart drawn at a remembered width is checked here; a later change of width
    // (the window resized) waits for the screen's own observer, which lets a drag settle.
    st.boxObserver = new ResizeObserver((entries) => {
      for (const e of entries) {
        const box = e.target;
        const key = box === st.boxes.activity ? 'activity' : box === st.boxes.heat ? 'heat' : null;
        if (!key || !box.dataset.guess) continue;
        delete box.dataset.guess;
        const w = box.clientWidth;
        if (box.isConnected && w > 0 && w !== Number(box.dataset.drawnWidth)) drawChart(key, w);
      }
    });
  }
  st.boxObserver.disconnect();
  for (const box of [st.boxes.activity, st.boxes.heat]) if (box) st.boxObserver.observe(box);
}

// ---- showing a span ---------------------------------------------------------------------

function placeholders() {
  const tiles = [];
  for (let i = 0; i < 6; i += 1) tiles.push(h('div', { class: 'us-ph us-ph-kpi' }));
  return [h('div', { class: 'us-kpis', 'aria-hidden': 'true' }, tiles),
    h('div', { class: 'us-row us-row-main', 'aria-hidden': 'true' }, h('div', { class: 'us-ph us-ph-tall' }), h('div', { class: 'us-ph us-ph-tall' }))];
}

function showSpan(ctl, key) {
  st.span = spanOf(key).key;
  try { localStorage.setItem(STORE_KEY, st.span); } catch { /* ignored */ }
  st.token += 1;
  const token = st.token;
  const root = ctl.root;
  if (!root) return Promise.resolve();
  if (!ctl.signedIn) {
    st.doc = null;
    st.boxes = {};
    root.removeAttribute('aria-busy');
    ctl.fill(h('div', { class: 'us-page' }, header(ctl), h('div', { class: 'us-card' }, F.signedOut('Sign in to see your usage report.'))));
    return Promise.resolve();
  }
  st.boxes = {};
  ctl.fill(h('div', { class: 'us-page' }, header(ctl), placeholders()));
  root.setAttribute('aria-busy', 'true');
  const k = st.span;
  return request(k).then((res) => {
    if (token !== st.token || !ctl.active || !root.isConnected) return;
    root.removeAttribute('aria-busy');
    if (res.kind === 'signed-out') {
      st.doc = null;
      ctl.fill(h('div', { class: 'us-page' }, header(ctl), h('div', { class: 'us-card' }, F.signedOut('Sign in to see your usage report.'))));
      return;
    }
    if (res.kind === 'error') {
      st.doc = null;
      ctl.fill(h('div', { class: 'us-page' }, header(ctl),
        h('div', { class: 'us-card us-failed', role: 'alert' },
          h('p', {}, `Your usage did not load (${res.message}). Your recordings are safe; only this page did not load.`),
          h('button', { type: 'button', class: 'btn-sm', data: { act: 'retry' } }, 'Try again'))));
      return;
    }
    st.doc = res.doc;
    st.docSpan = k;
    const used = SPANS.some((x) => x.key === obj(res.doc.range).key) ? res.doc.range.key : k;
    renderReport(ctl, res.doc, used);
    track('usage_report_viewed', { range: k });
  });
}

// ---- interaction ------------------------------------------------------------------------

function closeNotes(root) {
  let closed = false;
  for (const n of root.querySelectorAll('.us-note:not([hidden])')) { n.hidden = true; closed = true; }
  for (const b of root.querySelectorAll('.us-info[aria-expanded="true"]')) b.setAttribute('aria-expanded', 'false');
  return closed;
}

function pick(el) {
  const cardEl = el.closest('.us-card');
  if (!cardEl) return;
  for (const p of cardEl.querySelectorAll('.is-picked')) p.classList.remove('is-picked');
  el.classList.add('is-picked');
  const line = cardEl.querySelector('.us-detail');
  if (line) {
    line.textContent = el.dataset.detail || '';
    line.classList.add('is-set');
  }
}

function setSwitch(ctl, kind, v) {
  if (kind === 'measure') st.measure = v === 'minutes' ? 'minutes' : 'count';
  else {
    st.subject = v === 'topic' ? 'topic' : 'type';
    st.subjectChosen = true;
  }
  const cur = kind === 'measure' ? st.measure : st.subject;
  for (const b of ctl.root.querySelectorAll(`.us-seg-${kind} .us-seg-btn`)) b.setAttribute('aria-pressed', b.dataset.value === cur ? 'true' : 'false');
  drawDonut();
}

const actions = {
  retry(ctl) {
    st.cache.delete(st.span);
    showSpan(ctl, st.span);
  },
  new() { go('home'); },
  folders() { go('folders'); },
  library() { go('library', { historyFilter: 'transcriptions' }); },
  open(ctl, el) {
    const t = tm();
    if (!t || typeof t.openTranscript !== 'function' || !el.dataset.id) return;
    const title = el.dataset.title || 'Recording';
    try { Promise.resolve(t.openTranscript(el.dataset.id, { title, titleHint: title })).catch(() => {}); } catch { /* ignored */ }
  },
  measure(ctl, el) { setSwitch(ctl, 'measure', el.dataset.value); },
  subject(ctl, el) { setSwitch(ctl, 'subject', el.dataset.value); },
  info(ctl, el) {
    const note = ctl.root.querySelector(`#us-note-${el.dataset.note}`);
    const open = note && note.hidden;
    closeNotes(ctl.root);
    if (note && open) {
      note.hidden = false;
      el.setAttribute('aria-expanded', 'true');
    }
  },
};

function wire(ctl) {
  const root = ctl.root;
  if (!root || root.dataset.usWired) return;
  root.dataset.usWired = '1';
  // A mark that carries its numbers; the activity chart's layer (a `us-hit` too) picks the
  // bar under the pointer itself.
  root.addEventListener('click', (e) => {
    const el = e.target && e.target.closest ? e.target.closest('.us-hit[data-detail]') : null;
    if (el && root.contains(el)) pick(el);
  });
  root.addEventListener('change', (e) => {
    if (e.target && e.target.dataset && e.target.dataset.role === 'span') showSpan(ctl, e.target.value);
  });
  root.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      if (closeNotes(root)) e.stopPropagation();
      return;
    }
    const chart = e.target && e.target.classList && e.target.classList.contains('us-chart-activity') ? e.target : null;
    if (chart) {
      if (!e.altKey && !e.ctrlKey && !e.metaKey && barKey(chart, e.key, st)) e.preventDefault();
      return;
    }
    if (e.key !== 'Enter' && e.key !== ' ') return;
    const el = e.target && e.target.classList && e.target.classList.contains('us-hit') ? e.target : null;
    if (!el) return;
    e.preventDefault();
    pick(el);
  });
}

function scheduleRedraw() {
  if (st.redrawTimer) clearTimeout(st.redrawTimer);
  st.redrawTimer = setTimeout(() => {
    st.redrawTimer = null;
    if (st.ctl && st.ctl.active) drawCharts();
  }, 120);
}

// Registers the screen in window.TMScreens (app.js calls this at start-up).
export function wireUsageScreen() {
  const ctl = F.screen('usage', {
    onLoad(c) {
      st.ctl = c;
      st.cache.clear();
      st.lastAuth = null;
      wire(c);
      if (!st.escHandler) {
        st.escHandler = (e) => { if (e.key === 'Escape' && c.root) closeNotes(c.root); };
        document.addEventListener('keydown', st.escHandler);
      }
      if (!st.observer && c.root && typeof ResizeObserver === 'function') {
        st.lastWidth = c.root.clientWidth;
        st.observer = new ResizeObserver(() => {
          const w = c.root ? c.root.clientWidth : 0;
          if (Math.abs(w - st.lastWidth) < 2) return;
          st.lastWidth = w;
          scheduleRedraw();
        });
        st.observer.observe(c.root);
      }
    },
    show(c) {
      // A change of the sign-in state while the screen is open asks for fresh numbers.
      if (st.lastAuth !== null && st.lastAuth !== c.signedIn) st.cache.clear();
      st.lastAuth = c.signedIn;
      return showSpan(c, st.span);
    },
    actions,
    unload() {
      st.token += 1;
      if (st.redrawTimer) clearTimeout(st.redrawTimer);
      st.redrawTimer = null;
      if (st.observer) st.observer.disconnect();
      st.observer = null;
      if (st.boxObserver) st.boxObserver.disconnect();
      st.boxObserver = null;
      if (st.escHandler) document.removeEventListener('keydown', st.escHandler);
      st.escHandler = null;
    },
  });

  // For the page tests and the benchmark: draws the charts again at the boxes' widths.
  ctl.entry._redraw = drawCharts;
}

// The Summary tab: the brief the service writes for a cloud transcript (thesis, takeaways,
// chapters, names, numbers and dates) and the questions the recording answers. The brief
// is asked for without waiting; while the service says it is being written it is asked
// again every 5 s, the questions every 8 s. Everything in it was generated from the
// recording, so all of it is set as text. An answer is applied only while the load that
// asked for it is the latest one and its transcript is still open.

import { $, el } from '../core/dom.js';

// Generated from the user's recording, in its language: each text takes its own direction.
const said = (tag, className, text) => {
  const e = el(tag, className, text);
  e.dir = 'auto';
  return e;
};
import { invoke, errText } from '../core/bridge.js';
import { fmtTime } from '../core/format.js';
import { foldText, foldedIncludes } from '../core/text.js';
import { isSignedIn } from '../core/auth.js';
import { serviceStatus } from '../core/errors.js';
import { openCloudUrl } from '../core/links.js';
import * as player from '../player.js';
import { transcriptState, isCloudTranscript } from './state.js';

export const BRIEF_POLL_MS = 5000;
export const FAQ_POLL_MS = 8000;
const MAX_CHIPS = 24;
const COPIED_MS = 1500;

const TEXT_RESTING = 'The thesis, the takeaways, chapters and the questions this recording answers — written from the whole recording.';
const TEXT_SIGN_IN = 'Sign in and transcribe on the server to get a brief.';
const TEXT_WRITING = 'Writing the brief from the whole recording…';
const TEXT_NOT_DONE = 'The brief is written once the transcript is done.';
const TEXT_FAILED = 'The brief could not be loaded. Try again.';
const TEXT_NONE = 'No brief for this recording yet.';
const LABEL_WRITE = 'Write the brief';

const resultPanel = $('result-panel');
const content = $('result-summary-content');
const empty = $('result-summary-empty');
const emptySub = $('result-summary-sub');
const generateBtn = $('summary-generate-btn');

// jobId: the id the brief was last asked for; poll: the waiting re-ask; chapters,
// takeaways, thesis: what was last rendered (for the Copy buttons); gen: counts the loads,
// so that an answer of an earlier one is dropped.
export const _ovState = { jobId: null, poll: null, chapters: [], takeaways: [], thesis: '', gen: 0 };

const openId = () => (transcriptState ? transcriptState.jobId : null);
const isCurrent = (gen, id) => gen === _ovState.gen && openId() === id;

// A generated value as text: texts and numbers as they are, anything else empty.
function asText(v) {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return '';
}
const isObject = (v) => v != null && typeof v === 'object' && !Array.isArray(v);
const listOf = (v) => (Array.isArray(v) ? v : []);
const numberOr0 = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function stopPoll() {
  if (_ovState.poll != null) clearTimeout(_ovState.poll);
  _ovState.poll = null;
}

// An empty state: the text, and the button with `label` (none: hidden and disabled).
function setEmpty(text, label) {
  if (emptySub) emptySub.textContent = text;
  if (generateBtn) {
    generateBtn.textContent = label || LABEL_WRITE;
    generateBtn.classList.toggle('hidden', !label);
    generateBtn.disabled = !label;
  }
  content?.classList.add('hidden');
  empty?.classList.remove('hidden');
}

// Back to the resting empty state (every render of a transcript starts here); whatever was
// asked before is forgotten.
export function resetBrief() {
  stopPoll();
  _ovState.gen += 1;
  setEmpty(TEXT_RESTING, LABEL_WRITE);
}

export async function loadOverviewPanel(id, options = {}) {
  stopPoll();
  const gen = ++_ovState.gen;
  const key = id == null || id === '' ? null : String(id);
  _ovState.jobId = key;
  if (!isSignedIn() || !key || !isCloudTranscript(key)) {
    setEmpty(TEXT_SIGN_IN);
    return;
  }
  const generate = !!(options && options.generate === true);
  if (generate) setEmpty(TEXT_WRITING);
  let doc;
  try {
    doc = await invoke('get_job_overview', { jobId: key, wait: generate });
  } catch (e) {
    if (!isCurrent(gen, key)) return;
    // The service's 404 ("not found", or "server 404: …"): no brief before the transcript
    // is done. A "404" or "not found" further in (a job id, a body) is a failure.
    if (errText(e).trim() === 'not found' || serviceStatus(e) === 404) setEmpty(TEXT_NOT_DONE);
    else setEmpty(TEXT_FAILED, 'Try again');
    return;
  }
  if (!isCurrent(gen, key)) return;
  if (isObject(doc) && doc.pending === true) {
    setEmpty(TEXT_WRITING);
    _ovState.poll = setTimeout(() => {
      _ovState.poll = null;
      if (isCurrent(gen, key)) loadOverviewPanel(key);
    }, BRIEF_POLL_MS);
    return;
  }
  if (isObject(doc) && !doc.pending && doc.on_demand) {
    setEmpty(TEXT_RESTING, LABEL_WRITE);
    return;
  }
  if (!hasBrief(doc)) {
    setEmpty(TEXT_NONE, LABEL_WRITE);
    return;
  }
  renderOverview(doc);
  loadOverviewFaq(key, gen);
}

const takeawaysOf = (doc) => listOf(doc.takeaways).filter((t) => isObject(t) && asText(t.title) !== '');
const chaptersOf = (doc) => listOf(doc.chapters).filter(isObject);

function hasBrief(doc) {
  if (!isObject(doc)) return false;
  return asText(doc.thesis).trim() !== '' || takeawaysOf(doc).length > 0 || chaptersOf(doc).length > 0;
}

function recordingLength() {
  let max = 0;
  for (const s of transcriptState ? transcriptState.segments : []) {
    const v = s.end > 0 ? s.end : s.start;
    if (v > max) max = v;
  }
  return max;
}

function metaLine(doc) {
  const parts = [];
  const length = recordingLength();
  if (length > 0) parts.push(`${fmtTime(length)} recording`);
  const lang = asText(doc.language).trim();
  if (lang) parts.push(lang.toUpperCase());
  const n = listOf(doc.speakers).length;
  if (n > 0) parts.push(n === 1 ? '1 speaker' : `${n} speakers`);
  return parts.join(' · ');
}

function entityChips(entities) {
  const e = isObject(entities) ? entities : {};
  const chips = [];
  for (const [key, cls] of [['people', 'person'], ['organizations', 'org'], ['numbers', 'num'], ['dates', 'date']]) {
    for (const v of listOf(e[key])) {
      if (chips.length >= MAX_CHIPS) return chips;
      const text = asText(v);
      if (!text.trim()) continue;
      const chip = said('button', `ov-chip ${cls}`, text);
      chip.type = 'button';
      chip.dataset.ovFind = text;
      chips.push(chip);
    }
  }
  return chips;
}

export function renderOverview(doc) {
  const entitled = doc.entitled !== false && !doc.sample;
  $('ov-title').textContent = (transcriptState && transcriptState.title) || asText(doc.title);
  $('ov-meta').textContent = metaLine(doc);

  const thesis = asText(doc.thesis).trim();
  const takeaways = takeawaysOf(doc);
  $('ov-thesis').textContent = thesis;
  $('ov-thesis').classList.toggle('hidden', !thesis);
  $('ov-takeaways').replaceChildren(...takeaways.map((t) => {
    const li = el('li', 'ov-takeaway');
    li.append(said('strong', 'ov-takeaway-title', asText(t.title)));
    const line = asText(t.line);
    if (line) li.append(said('span', 'ov-takeaway-line', line));
    return li;
  }));
  $('ov-brief').classList.toggle('hidden', !thesis && takeaways.length === 0);
  _ovState.thesis = thesis;
  _ovState.takeaways = takeaways.map((t) => ({ title: asText(t.title), line: asText(t.line) }));

  const chapters = chaptersOf(doc).map((c) => ({ start: numberOr0(c.start), title: asText(c.title), line: asText(c.line) }));
  $('ov-chapters').replaceChildren(...chapters.map((c, i) => {
    const b = el('button', 'ov-chapter');
    b.type = 'button';
    b.dataset.jumpTo = String(c.start);
    b.dataset.ovChapter = String(i);
    const text = el('span', 'ov-chapter-text');
    text.append(said('strong', 'ov-chapter-title', c.title));
    if (c.line) text.append(said('span', 'ov-chapter-line', c.line));
    b.append(el('span', 'ov-chapter-time', fmtTime(c.start)), el('span', 'ov-chapter-dot'), text);
    return b;
  }));
  $('ov-chapters-sub').textContent = chapters.length === 1
    ? '1 chapter — tap one to play from there'
    : `${chapters.length} chapters — tap one to play from there`;
  $('ov-chapters-card').classList.toggle('hidden', chapters.length === 0);
  _ovState.chapters = chapters;

  const chips = entityChips(doc.entities);
  $('ov-entities').replaceChildren(...chips);
  $('ov-entities-card').classList.toggle('hidden', chips.length === 0);

  // The questions come with their own answer.
  $('ov-faq').classList.add('hidden');
  $('ov-faq-list').replaceChildren();

  $('ov-lock').classList.toggle('hidden', entitled);
  content?.classList.remove('hidden');
  empty?.classList.add('hidden');
}

function hideFaq() {
  $('ov-faq').classList.add('hidden');
}

export async function loadOverviewFaq(id, gen = _ovState.gen) {
  let answer;
  try {
    answer = await invoke('get_job_faq', { jobId: id, wait: false });
  } catch {
    if (isCurrent(gen, id)) hideFaq();
    return;
  }
  if (!isCurrent(gen, id)) return;
  if (!isObject(answer) || answer.pending) {
    hideFaq();
    if (isObject(answer) && answer.pending === true) {
      setTimeout(() => {
        if (isCurrent(gen, id)) loadOverviewFaq(id, gen);
      }, FAQ_POLL_MS);
    }
    return;
  }
  const faq = isObject(answer.faq) ? answer.faq : {};
  const items = listOf(faq.items).filter(isObject);
  if (items.length === 0) {
    hideFaq();
    return;
  }
  $('ov-faq-list').replaceChildren(...items.map((item) => {
    const d = el('details', 'ov-q');
    d.append(said('summary', null, asText(item.question)), said('p', 'ov-a', asText(item.answer)));
    if (typeof item.start === 'number' && Number.isFinite(item.start) && item.start > 0) {
      const play = el('button', 'ov-play', `Play from ${fmtTime(item.start)}`);
      play.type = 'button';
      play.dataset.jumpTo = String(item.start);
      d.append(play);
    }
    return d;
  }));
  $('ov-faq-sub').textContent = faq.sample
    ? 'Sample'
    : `${items.length} ${items.length === 1 ? 'question' : 'questions'}, each answered where it is said`;
  $('ov-faq').classList.remove('hidden');
}

function copyText(kind) {
  if (kind === 'chapters') {
    return _ovState.chapters.map((c) => `${fmtTime(c.start)}  ${c.title}${c.line ? ` — ${c.line}` : ''}`).join('\n');
  }
  const lines = _ovState.thesis ? [_ovState.thesis] : [];
  _ovState.takeaways.forEach((t, i) => lines.push(`${i + 1}. ${t.title}${t.line ? ` — ${t.line}` : ''}`));
  return lines.join('\n');
}

async function copyFrom(button) {
  try {
    await invoke('write_clipboard', { text: copyText(button.dataset.ovCopy) });
  } catch {
    return;
  }
  button.textContent = 'Copied';
  setTimeout(() => { button.textContent = 'Copy'; }, COPIED_MS);
}

function clickTab(name) {
  resultPanel?.querySelector(`.result-tab[data-result-tab="${name}"]`)?.click();
}

function onContentClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const jump = target.closest('[data-jump-to]');
  if (jump) {
    player.seekTo(Number(jump.dataset.jumpTo));
    return;
  }
  const chip = target.closest('[data-ov-find]');
  if (chip) {
    const needle = foldText(chip.dataset.ovFind || '');
    const seg = transcriptState?.segments.find((s) => foldedIncludes(s.text, needle));
    if (needle && seg) player.seekTo(seg.start);
    return;
  }
  const act = target.closest('[data-ov-act]');
  if (act) {
    clickTab(act.dataset.ovAct === 'ask' ? 'chat' : 'transcript');
    return;
  }
  const copy = target.closest('[data-ov-copy]');
  if (copy) copyFrom(copy);
}

export function wireBrief() {
  content?.addEventListener('click', onContentClick);
  generateBtn?.addEventListener('click', () => loadOverviewPanel(openId(), { generate: true }));
  $('ov-plan-btn')?.addEventListener('click', (e) => {
    e.stopPropagation();
    openCloudUrl('/pricing');
  });
}

// The Chat tab: the open transcript in a column for reference (a click plays from a row)
// and a question box. Questions are kept in the thread for the life of the page; the
// service does not answer them yet, a toast says so.

import { $ } from '../core/dom.js';
import { fmtTime } from '../core/format.js';
import { showToast } from '../core/toast.js';
import { isSignedIn } from '../core/auth.js';
import * as player from '../player.js';
import { transcriptState, displayName } from './state.js';

const column = $('result-chat-transcript');
const thread = $('result-chat-thread');
const form = $('result-chat-form');
const input = $('result-chat-input');
const chatPanel = $('result-panel-chat');

const INPUT_MAX_PX = 132;

// Builds the transcript column from the open transcript as it is now. The column is only
// seen on the Chat tab, which rebuilds it when selected, so while another tab is active it
// is just emptied (a long transcript is not laid out twice on every open).
export function renderChatTranscript() {
  if (!column) return;
  const st = transcriptState;
  if (!st || !chatPanel?.classList.contains('active')) {
    column.replaceChildren();
    return;
  }
  const rows = document.createDocumentFragment();
  for (const seg of st.segments) {
    const row = document.createElement('div');
    row.className = 'result-chat-tx-row';
    row.dataset.start = String(seg.start);
    const meta = document.createElement('div');
    meta.className = 'result-chat-tx-meta';
    meta.textContent = `${displayName(seg.speaker)} · ${fmtTime(seg.start)}`;
    const body = document.createElement('div');
    body.className = 'result-chat-tx-body';
    body.dir = 'auto';
    body.textContent = seg.text;
    row.append(meta, body);
    rows.append(row);
  }
  column.replaceChildren(rows);
}

function growInput() {
  if (!input) return;
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, INPUT_MAX_PX)}px`;
}

export function askQuestion(text) {
  const q = String(text ?? '').trim();
  if (!q || !thread) return false;
  thread.querySelector('.result-chat-empty')?.remove();
  const msg = document.createElement('div');
  msg.className = 'result-chat-msg user';
  msg.dir = 'auto';
  msg.textContent = q;
  thread.append(msg);
  thread.scrollTop = thread.scrollHeight;
  showToast(isSignedIn()
    ? 'AI Chat — coming soon as a Tallowmere Cloud feature.'
    : 'Sign in to Tallowmere Cloud to use AI Chat.', { duration: 5000 });
  return true;
}

export function wireChat() {
  column?.addEventListener('click', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.result-chat-tx-row') : null;
    if (row) player.seekTo(Number.parseFloat(row.dataset.start));
  });
  form?.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!input || !askQuestion(input.value)) return;
    input.value = '';
    input.style.height = '';
  });
  input?.addEventListener('input', growInput);
  // Enter sends, Shift+Enter starts a new line.
  input?.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    form?.requestSubmit();
  });
}

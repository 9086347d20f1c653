// Renaming a transcript in place: the title element becomes a text field; Enter or leaving
// the field saves once, Escape puts the old title back.

import { $ } from '../core/dom.js';
import { visibleTrim } from '../core/text.js';
import { invoke, errText } from '../core/bridge.js';
import { showToast, announce } from '../core/toast.js';
import { focusFell, focusOn } from '../core/focus.js';
import { transcriptState } from '../viewer/state.js';
import { libraryCache, refreshHomeRow } from './shared.js';

// Saves a transcript's new title; once the service took it, every place that shows the
// title follows: the Library's cached rows, the open transcript (its state, and its title
// unless the user is editing it) and the Home row. A refusal is told in a toast. Answers
// whether the title was saved.
export function saveRename(id, title) {
  const key = String(id ?? '');
  return invoke('rename_transcript', { id: key, filename: title }).then(() => {
    for (const row of libraryCache() || []) if (String(row.id) === key) row.title = title;
    if (transcriptState && String(transcriptState.jobId) === key) {
      transcriptState.title = title;
      const el = $('result-filename');
      if (el && !el.isContentEditable) el.textContent = title;
    }
    refreshHomeRow();
    announce(`Renamed to "${title}".`);
    return true;
  }, (e) => {
    showToast("Couldn't rename: " + errText(e).slice(0, 120), { duration: 5000 });
    return false;
  });
}

export function startInlineRename(titleEl, id) {
  if (!titleEl || titleEl.classList.contains('is-renaming')) return;
  const key = String(id ?? '');
  const previous = (titleEl.textContent || '').trim();
  titleEl.classList.add('is-renaming');
  // A card that is a button holds no text field: it is plain while the field is in it.
  const buttonHost = titleEl.closest('[role="button"]');
  buttonHost?.removeAttribute('role');
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'inline-rename-input';
  input.dir = 'auto';
  input.setAttribute('aria-label', 'Rename transcript');
  input.value = previous;
  titleEl.replaceChildren(input);
  for (const type of ['click', 'mousedown', 'pointerdown', 'dblclick']) {
    input.addEventListener(type, (e) => e.stopPropagation());
  }
  setTimeout(() => {
    input.focus();
    input.select();
  }, 0);

  let ended = false;
  const show = (text) => {
    titleEl.classList.remove('is-renaming');
    buttonHost?.setAttribute('role', 'button');
    titleEl.textContent = text;
  };
  // Announced once the title is final (after the service answered a save), so a list that
  // waited for the rename paints the new title.
  // The field is gone: the focus goes back to the row that holds the title (a list painted
  // again meanwhile puts it on its new row: library.js).
  const announceEnd = () => {
    titleEl.dispatchEvent(new CustomEvent('tm-rename-end', { bubbles: true, detail: { id: key } }));
    if (focusFell()) focusOn(titleEl.closest('[tabindex], button'));
  };
  const finish = (save) => {
    if (ended) return;
    ended = true;
    const next = visibleTrim(input.value);
    if (!save || !next || next === previous) {
      show(previous);
      announceEnd();
      return;
    }
    show(next);
    saveRename(key, next).then((saved) => {
      if (!saved) show(previous);
      announceEnd();
    });
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      input.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      finish(false);
    }
  });
  input.addEventListener('blur', () => finish(true));
}

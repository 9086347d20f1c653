// The Folders screen: the cloud account's library folders and the transcripts filed in
// each. Every name the service supplies is set as text.

import { $ } from '../core/dom.js';
import { invoke, siteHost } from '../core/bridge.js';
import { isSignedIn } from '../core/auth.js';
import { userErrorText } from '../core/errors.js';
import { cutText } from '../core/text.js';
import { onEntry } from '../core/router.js';
import { openLocalTranscript } from '../viewer/open.js';

const FOLDER_ICON = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false"><path d="M3.5 7.5a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2v7.5a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/></svg>';
const DOC_ICON = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false"><path d="M7 3.5h7l4 4v13H7z"/><path d="M14 3.5v4h4M9.5 12h6M9.5 15.5h6"/></svg>';

let loadSeq = 0;

function listEl() {
  const root = $('folders-root');
  if (!root) return null;
  let list = $('folders-list');
  if (!list) {
    list = document.createElement('div');
    list.id = 'folders-list';
    list.className = 'library-list folders-list';
    root.replaceChildren(list);
    list.addEventListener('click', onListClick);
  }
  return list;
}

function line(text) {
  const d = document.createElement('div');
  d.className = 'library-empty';
  d.textContent = text;
  return d;
}

function row(className, iconSvg, title, meta) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  const icon = document.createElement('span');
  icon.className = 'fd-icon';
  icon.innerHTML = iconSvg;
  const body = document.createElement('span');
  body.className = 'fd-body';
  const t = document.createElement('span');
  t.className = 'fd-title';
  t.textContent = title;
  body.append(t);
  if (meta != null) {
    const m = document.createElement('span');
    m.className = 'fd-meta';
    m.textContent = meta;
    body.append(m);
  }
  b.append(icon, body);
  return b;
}

function text(v) {
  return typeof v === 'string' && v !== '' ? v : null;
}

export async function loadFoldersScreen(folderId, folderName) {
  const list = listEl();
  if (!list) return;
  const heading = $('folders-title');
  const seq = ++loadSeq;
  if (!isSignedIn()) {
    if (heading) heading.textContent = 'Folders';
    list.replaceChildren(line('Sign in to see your folders.'));
    return;
  }
  list.replaceChildren(line('Loading…'));
  try {
    if (folderId != null && folderId !== '') {
      const answer = await invoke('get_folder', { folderId: String(folderId) });
      if (seq !== loadSeq) return;
      const folder = answer && typeof answer.folder === 'object' && answer.folder ? answer.folder : {};
      const items = Array.isArray(answer?.items) ? answer.items : (Array.isArray(folder.items) ? folder.items : []);
      if (heading) heading.textContent = text(folderName) || text(answer?.name) || text(folder.name) || 'Folder';
      const back = document.createElement('button');
      back.type = 'button';
      back.className = 'btn-sm btn-ghost fd-back';
      back.dataset.action = 'all-folders';
      back.textContent = '← All folders';
      const rows = [back];
      for (const item of items) {
        if (!item || item.type !== 'transcript' || !text(item.job_id)) continue;
        const r = row('library-row fd-row', DOC_ICON, text(item.title) || text(item.name) || 'Recording', null);
        r.dataset.jobId = item.job_id;
        r.dataset.title = text(item.title) || '';
        rows.push(r);
      }
      if (rows.length === 1) rows.push(line('No recordings in this folder yet.'));
      list.replaceChildren(...rows);
      return;
    }
    if (heading) heading.textContent = 'Folders';
    const answer = await invoke('list_folders');
    if (seq !== loadSeq) return;
    const folders = Array.isArray(answer?.folders) ? answer.folders : (Array.isArray(answer) ? answer : []);
    if (!folders.length) {
      list.replaceChildren(line(`No folders yet. Create one on ${siteHost()} and it appears here.`));
      return;
    }
    const rows = folders.filter((f) => f && typeof f === 'object').map((f) => {
      const n = Number.isFinite(Number(f.item_count)) && f.item_count != null
        ? Number(f.item_count) : (Array.isArray(f.items) ? f.items.length : 0);
      const name = text(f.name) || 'Folder';
      const r = row('fd-row fd-folder', FOLDER_ICON, name, `${n} recording${n === 1 ? '' : 's'}`);
      r.dataset.folderId = String(f.id ?? f.folder_id ?? '');
      r.dataset.folderName = name;
      return r;
    });
    list.replaceChildren(...rows);
  } catch (e) {
    if (seq !== loadSeq) return;
    list.replaceChildren(line('Couldn’t load folders — ' + cutText(userErrorText(e, 'folders'), 120)));
  }
}

function onListClick(e) {
  const t = e.target;
  if (t.closest('[data-action="all-folders"]')) {
    loadFoldersScreen();
    return;
  }
  const folder = t.closest('.fd-folder');
  if (folder) {
    loadFoldersScreen(folder.dataset.folderId, folder.dataset.folderName);
    return;
  }
  const item = t.closest('[data-job-id]');
  if (item) openLocalTranscript(item.dataset.jobId, { title: item.dataset.title || null });
}

export function wireFolders() {
  onEntry('folders', () => loadFoldersScreen());
}

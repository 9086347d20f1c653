// Export of the open transcript: seven text formats built here from the in-memory
// transcript (so every edit and rename is in them), and DOCX built by the native side.
//
// The format builders are pure and import only pure modules, so they also run under Node
// for the tests. `exportFormat` reaches the native side through `shellBridge`, looked up when it
// is called (or handed in as the third argument).

import { cutToBytes } from './core/text.js';

export const FORMATS = Object.freeze(['txt', 'srt', 'vtt', 'json', 'csv', 'md', 'html', 'docx']);

export const FORMAT_META = Object.freeze({
  txt: Object.freeze({ ext: 'txt', label: 'Plain text (.txt)' }),
  srt: Object.freeze({ ext: 'srt', label: 'SubRip subtitles (.srt)' }),
  vtt: Object.freeze({ ext: 'vtt', label: 'WebVTT subtitles (.vtt)' }),
  json: Object.freeze({ ext: 'json', label: 'JSON (.json)' }),
  csv: Object.freeze({ ext: 'csv', label: 'CSV (.csv)' }),
  md: Object.freeze({ ext: 'md', label: 'Markdown (.md)' }),
  html: Object.freeze({ ext: 'html', label: 'HTML (.html)' }),
  docx: Object.freeze({ ext: 'docx', label: 'Word document (.docx)' }),
});

const hasOwn = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

export function formatLabel(format) {
  return hasOwn(FORMAT_META, format) ? FORMAT_META[format].label : format;
}

// ---- time labels -------------------------------------------------------------------------

// A value that is not a finite number counts as 0.
function seconds(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

const pad = (n, width) => String(n).padStart(width, '0');

// MM:SS of whole seconds, never below zero, minutes uncapped (6000 s gives 100:00).
export function fmtClock(value) {
  const t = Math.max(0, Math.floor(seconds(value)));
  return `${pad(Math.floor(t / 60), 2)}:${pad(t % 60, 2)}`;
}

function fmtCueTime(value, sep) {
  const ms = Math.max(0, Math.round(seconds(value) * 1000));
  const h = Math.floor(ms / 3600000);
  const m = Math.floor(ms / 60000) % 60;
  const s = Math.floor(ms / 1000) % 60;
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)}${sep}${pad(ms % 1000, 3)}`;
}

// HH:MM:SS,mmm (hours uncapped).
export function fmtSrtTime(value) {
  return fmtCueTime(value, ',');
}

// HH:MM:SS.mmm (hours uncapped).
export function fmtVttTime(value) {
  return fmtCueTime(value, '.');
}

// ---- escaping ----------------------------------------------------------------------------

// For element text only: quotes stay as they are.
export function escHtml(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

export function escCsv(value) {
  return `"${String(value ?? '').replace(/"/g, '""')}"`;
}

// ---- grouping ----------------------------------------------------------------------------

const textOf = (value) => (value == null ? '' : String(value));

// Consecutive segments of the same speaker (exact comparison) become one group. Empty
// texts are kept: one of a new speaker opens a group with empty text.
export function groupBySpeaker(segments) {
  const groups = [];
  for (const seg of segments || []) {
    const speaker = textOf(seg.speaker);
    const text = textOf(seg.text);
    const last = groups[groups.length - 1];
    if (last && last.speaker === speaker) {
      last.text = `${last.text} ${text}`.trim();
    } else {
      groups.push({ speaker, start: seg.start, text: text.trim() });
    }
  }
  return groups;
}

// ---- builders ----------------------------------------------------------------------------

const segmentsOf = (transcript) => (transcript && Array.isArray(transcript.segments) ? transcript.segments : []);
const titleOf = (transcript) => textOf(transcript && transcript.title);

export function buildTxt(transcript) {
  const blocks = groupBySpeaker(segmentsOf(transcript)).map(
    (g) => `${g.speaker}    [${fmtClock(g.start)}]\n${g.text}`,
  );
  return `${blocks.join('\n\n')}\n`;
}

// A cue's text keeps the segment's line breaks (Shift+Enter in the editor) but no empty
// line, since an empty line ends a cue in both subtitle formats and a player would drop
// the rest of the segment, or every cue after it.
function cueLines(line) {
  return line
    .split(/\r\n|\r|\n/)
    .filter((l) => l.trim() !== '')
    .join('\n');
}

// SubRip has no escapes: "-->", the arrow of a timing line, is written "-- >".
const srtText = (line) => cueLines(line).replace(/-->/g, '-- >');
// WebVTT reads "<" as the start of a tag and "&" as the start of an escape: "&", "<" and
// ">" are written as its escapes (so "-->" becomes "--&gt;", which players show as
// "-->").
const vttText = (line) => escHtml(cueLines(line));

function cues(transcript, fmt, cueText) {
  return segmentsOf(transcript)
    .map((seg, i) => {
      const line = cueText(`${textOf(seg.speaker)}: ${textOf(seg.text)}`.trim());
      return `${i + 1}\n${fmt(seg.start)} --> ${fmt(seg.end)}\n${line}\n`;
    })
    .join('\n');
}

export function buildSrt(transcript) {
  return cues(transcript, fmtSrtTime, srtText);
}

export function buildVtt(transcript) {
  return `WEBVTT\n\n${cues(transcript, fmtVttTime, vttText)}`;
}

// A value that JSON cannot carry is written as null rather than dropping its key.
const jsonValue = (value) => (value === undefined ? null : value);

export function buildJson(transcript) {
  const doc = {
    title: jsonValue(transcript && transcript.title),
    job_id: (transcript && transcript.jobId) || null,
    segments: segmentsOf(transcript).map((seg) => ({
      start: jsonValue(seg.start),
      end: jsonValue(seg.end),
      speaker: jsonValue(seg.speaker),
      text: jsonValue(seg.text),
    })),
  };
  return JSON.stringify(doc, null, 2);
}

const fixed3 = (value) => seconds(value).toFixed(3);

export function buildCsv(transcript) {
  const rows = segmentsOf(transcript).map((seg, i) =>
    [i, fixed3(seg.start), fixed3(seg.end), escCsv(textOf(seg.speaker)), escCsv(textOf(seg.text))].join(','),
  );
  return `index,start,end,speaker,text\n${rows.join('\n')}\n`;
}

export function buildMarkdown(transcript) {
  const blocks = groupBySpeaker(segmentsOf(transcript)).map(
    (g) => `**${g.speaker}** _${fmtClock(g.start)}_\n\n${g.text}\n`,
  );
  return `# ${titleOf(transcript)}\n\n${blocks.join('\n')}`;
}

export function buildHtml(transcript) {
  const title = escHtml(titleOf(transcript));
  const body = groupBySpeaker(segmentsOf(transcript))
    .map(
      (g) =>
        `<section class="seg"><h3 dir="auto">${escHtml(g.speaker)} <small>${fmtClock(g.start)}</small></h3>` +
        `<p dir="auto">${escHtml(g.text)}</p></section>`,
    )
    .join('\n');
  return [
    '<!DOCTYPE html>',
    `<html lang="en"><head><meta charset="utf-8"><title>${title}</title>`,
    '<style>',
    '  body { font-family: -apple-system, BlinkMacSystemFont, system-ui, sans-serif; max-width: 720px; margin: 40px auto; padding: 0 20px; line-height: 1.6; color: #18181b; }',
    '  h1 { font-size: 24px; margin-bottom: 24px; }',
    '  h3 { font-size: 14px; color: #6d28d9; margin: 24px 0 4px; }',
    '  h3 small { color: #888; font-weight: normal; margin-inline-start: 8px; font-variant-numeric: tabular-nums; }',
    '  p { margin: 0 0 12px; }',
    '</style></head><body>',
    `<h1 dir="auto">${title}</h1>`,
    body,
    '</body></html>',
    '',
  ].join('\n');
}

export const TEXT_BUILDERS = Object.freeze({
  txt: buildTxt,
  srt: buildSrt,
  vtt: buildVtt,
  json: buildJson,
  csv: buildCsv,
  md: buildMarkdown,
  html: buildHtml,
});

// ---- saving ------------------------------------------------------------------------------

// The extensions of the media a transcript is made from (the native side's list of media
// types): a title that ends in one is a file's name, and the export drops it.
const MEDIA_EXTENSIONS = new Set(['3g2', '3gp', 'aac', 'ac3', 'aif', 'aifc', 'aiff', 'amr', 'ape', 'asf',
  'avi', 'caf', 'flac', 'flv', 'm2ts', 'm4a', 'm4b', 'm4v', 'mid', 'mka', 'mkv', 'mov', 'mp2', 'mp3', 'mp4',
  'mpeg', 'mpg', 'mts', 'oga', 'ogg', 'ogv', 'opus', 'qt', 'ts', 'wav', 'weba', 'webm', 'wma', 'wmv']);

// The longest file name most file systems take, in bytes.
export const MAX_FILE_NAME_BYTES = 255;

// The default file name without its extension: the whole title (or "transcript") without
// the extension of a media file it was named after. Any other "." is the title's own ("St.
// Petersburg", "Meeting 3.5 recap"). A "/" would make the save panel read the name as a
// folder path, so it becomes "_". The name is cut, between characters, so that with
// ".{ext}" it fits what the file system allows (`ext` "docx" when not given).
export function exportBaseName(title, ext = 'docx') {
  let name = textOf(title) || 'transcript';
  const dot = name.lastIndexOf('.');
  if (dot > 0 && MEDIA_EXTENSIONS.has(name.slice(dot + 1).toLowerCase())) name = name.slice(0, dot);
  name = name.replace(/\//g, '_');
  return cutToBytes(name, MAX_FILE_NAME_BYTES - 1 - String(ext).length) || 'transcript';
}

// The folder the user last exported to (once the file was written there), kept in local
// storage: the save panel opens there next time. With no folder named, the native panel
// opens in the user's documents folder.
export const EXPORT_FOLDER_KEY = 'tallowmere.exportFolder';

function lastExportFolder() {
  let v = null;
  try { v = globalThis.localStorage?.getItem(EXPORT_FOLDER_KEY); } catch { v = null; }
  return typeof v === 'string' && v.startsWith('/') && !v.includes('\0') ? v : '';
}

function keepExportFolder(path) {
  const slash = String(path).lastIndexOf('/');
  if (slash < 0 || !String(path).startsWith('/')) return;
  try { globalThis.localStorage?.setItem(EXPORT_FOLDER_KEY, slash === 0 ? '/' : String(path).slice(0, slash)); } catch { /* ignored */ }
}

// Asks for a path and writes the format there. Answers the path, or null when the user
// cancelled the dialog (then nothing is built or written). A failing command rejects
// with its error text, unchanged.
export async function exportFormat(format, transcript, bridge = globalThis.shellBridge) {
  if (!FORMATS.includes(format)) throw new Error(`Unknown format: ${format}`);
  const { ext } = FORMAT_META[format];
  const id = format.toUpperCase();
  const name = `${exportBaseName(transcript && transcript.title, ext)}.${ext}`;
  const folder = lastExportFolder();
  const path = await bridge.saveDialog({
    title: `Save as ${id}`,
    defaultPath: folder ? `${folder.replace(/\/+$/, '')}/${name}` : name,
    filters: [{ name: id, extensions: [ext] }],
  });
  if (!path) return null;
  if (format === 'docx') {
    await bridge.invoke('export_docx', { filePath: path, transcript });
  } else {
    await bridge.invoke('export_text_file', { filePath: path, contents: TEXT_BUILDERS[format](transcript) });
  }
  keepExportFolder(path);
  return path;
}

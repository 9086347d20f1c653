// Small text operations shared by the page: escaping for markup, times, dates and cuts.

// Escapes text for markup: ampersand, angle brackets and both quotes.
export function esc(value) {
  const s = value == null ? '' : String(value);
  return s
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// 3725 -> "62:05"; "0:00" for anything that is not a finite number.
export function fmtTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '0:00';
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Unix seconds -> the local date and time; empty for 0, absent or unformattable values.
export function fmtDate(unixSeconds) {
  if (!unixSeconds) return '';
  try {
    const d = new Date(Number(unixSeconds) * 1000);
    if (Number.isNaN(d.getTime())) return '';
    return d.toLocaleString();
  } catch {
    return '';
  }
}

// Text cut to n characters (code points, so no half surrogate pair is left behind).
export function cut(text, n) {
  const chars = Array.from(String(text ?? ''));
  return chars.length > n ? chars.slice(0, n).join('') : chars.join('');
}

// Bytes as the page writes them, 1024-based: "512 B", "1.5 KB", "12.0 MB", "1.25 GB";
// "—" for a missing value (or anything that is not a finite number).
export function fmtBytes(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  const KB = 1024;
  const MB = KB * 1024;
  const GB = MB * 1024;
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}

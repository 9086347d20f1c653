// The open transcript (one at a time): `transcriptState`, the active segment and the answer
// the opener received, with what is derived from them. No markup and no commands here;
// only this module assigns these bindings (through the setters below).
//
// transcriptState: {jobId, title, filePath, segments: [{id, start, end, speaker (raw label),
// text}], originalSegments, speakerMap (raw label -> shown name), originalSpeakerMap}; the
// originals are the last saved snapshot.

export let transcriptState = null;
export let activeSegmentId = null;
// The answer the opener received ({job_id, filename, result, source_path?}); the Save to
// Library button acts only while it holds a job_id.
export let currentJob = null;

export function setCurrentJob(job) {
  currentJob = job ?? null;
}

export function setTranscriptState(st) {
  transcriptState = st ?? null;
}

export function setActiveSegmentId(id) {
  activeSegmentId = id ?? null;
}

export function isCloudTranscript(id) {
  const s = String(id ?? '');
  return !(s.startsWith('local_') || s.startsWith('live_'));
}

function numberOr0(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function rawSegmentsOf(result) {
  const r = result && typeof result === 'object' ? result : {};
  const one = (text) => [{ start: 0, end: 0, speaker: 'Speaker', text }];
  if (typeof r.transcript === 'string') return one(r.transcript);
  if (r.transcript && typeof r.transcript === 'object' && Array.isArray(r.transcript.segments)) return r.transcript.segments;
  if (Array.isArray(r.segments)) return r.segments;
  if (typeof r.text === 'string' && r.text.trim()) return one(r.text);
  return [];
}

function toEditorSegment(raw, i) {
  const s = raw && typeof raw === 'object' ? raw : {};
  const speaker = s.speaker == null || s.speaker === '' ? 'Speaker' : String(s.speaker);
  return {
    id: `seg-${i}`,
    start: numberOr0(s.start),
    end: numberOr0(s.end),
    speaker,
    text: s.text == null ? '' : String(s.text).trim(),
  };
}

export const copySegments = (list) => list.map((s) => ({ ...s }));

// A new state for an answer of a transcription or open command.
export function stateFromAnswer(answer, localPath) {
  const a = answer && typeof answer === 'object' ? answer : {};
  const segments = rawSegmentsOf(a.result).map(toEditorSegment);
  const filename = a.filename == null ? '' : String(a.filename);
  return {
    jobId: a.job_id == null ? '' : String(a.job_id),
    title: filename || 'transcript',
    filePath: localPath ? String(localPath) : null,
    segments,
    originalSegments: copySegments(segments),
    speakerMap: {},
    originalSpeakerMap: {},
  };
}

export function displayName(raw) {
  const map = transcriptState ? transcriptState.speakerMap : null;
  return map && Object.prototype.hasOwnProperty.call(map, raw) ? map[raw] : raw;
}

// {jobId, title, segments: [{start, end, speaker (display name), text}]}: what copy, save
// and export take, so every rename, edit and delete is in it.
export function materializeTranscript() {
  const st = transcriptState;
  if (!st) return null;
  return {
    jobId: st.jobId,
    title: st.title,
    segments: st.segments.map((s) => ({ start: s.start, end: s.end, speaker: displayName(s.speaker), text: s.text })),
  };
}

export function speakerInitials(name) {
  const parts = String(name ?? '').trim().split(/[\s_]+/).filter(Boolean);
  if (parts.length === 0) return '?';
  if (parts.length === 1) return Array.from(parts[0]).slice(0, 2).join('').toUpperCase();
  const first = Array.from(parts[0])[0];
  const last = Array.from(parts[parts.length - 1])[0];
  return (first + last).toUpperCase();
}

export function hasEdits() {
  const st = transcriptState;
  if (!st) return false;
  const a = st.speakerMap;
  const b = st.originalSpeakerMap;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return true;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k) || a[k] !== b[k]) return true;
  }
  if (st.segments.length !== st.originalSegments.length) return true;
  for (let i = 0; i < st.segments.length; i += 1) {
    const o = st.originalSegments[i];
    if (!o || o.id !== st.segments[i].id || o.text !== st.segments[i].text) return true;
  }
  return false;
}


// The page's export formats and the save flow, run under Node (no browser needed).
// Set UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate format change.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

import {
  FORMATS,
  FORMAT_META,
  TEXT_BUILDERS,
  formatLabel,
  fmtClock,
  fmtSrtTime,
  fmtVttTime,
  escHtml,
  escCsv,
  groupBySpeaker,
  buildTxt,
  buildSrt,
  buildVtt,
  buildJson,
  buildCsv,
  buildMarkdown,
  buildHtml,
  exportBaseName,
  exportFormat,
} from '../../ui/exports.js';

const here = dirname(fileURLToPath(import.meta.url));
const goldenDir = join(here, 'golden');
const fixture = JSON.parse(readFileSync(join(goldenDir, 'fixture.json'), 'utf8'));

describe('format table', () => {
  test('ids, extensions and labels in menu order', () => {
    assert.deepEqual(FORMATS, ['txt', 'srt', 'vtt', 'json', 'csv', 'md', 'html', 'docx']);
    assert.deepEqual(
      FORMATS.map((f) => [FORMAT_META[f].ext, formatLabel(f)]),
      [
        ['txt', 'Plain text (.txt)'],
        ['srt', 'SubRip subtitles (.srt)'],
        ['vtt', 'WebVTT subtitles (.vtt)'],
        ['json', 'JSON (.json)'],
        ['csv', 'CSV (.csv)'],
        ['md', 'Markdown (.md)'],
        ['html', 'HTML (.html)'],
        ['docx', 'Word document (.docx)'],
      ],
    );
    assert.deepEqual(Object.keys(TEXT_BUILDERS), FORMATS.slice(0, 7));
    assert.equal(formatLabel('pdf'), 'pdf');
    assert.equal(formatLabel('toString'), 'toString');
  });
});

describe('golden files', () => {
  for (const format of Object.keys(TEXT_BUILDERS)) {
    test(`${format} of the fixture`, () => {
      const file = join(goldenDir, `transcript.${FORMAT_META[format].ext}`);
      const out = TEXT_BUILDERS[format](fixture);
      if (process.env.UPDATE_GOLDEN) writeFileSync(file, out);
      assert.equal(out, readFileSync(file, 'utf8'));
      assert.ok(!out.includes('\r'), 'line ends are \\n alone');
      assert.ok(!out.startsWith('\uFEFF'));
    });
  }
});

describe('time labels', () => {
  const cases = [
    // seconds, fmtClock, fmtSrtTime
    [0, '00:00', '00:00:00,000'],
    [0.999, '00:00', '00:00:00,999'],
    [0.9995, '00:00', '00:00:01,000'],
    [59.9, '00:59', '00:00:59,900'],
    [60, '01:00', '00:01:00,000'],
    [65, '01:05', '00:01:05,000'],
    [3725.2, '62:05', '01:02:05,200'],
    [3725.4996, '62:05', '01:02:05,500'],
    [6000, '100:00', '01:40:00,000'],
    [360000, '6000:00', '100:00:00,000'],
    [-1, '00:00', '00:00:00,000'],
    [-3, '00:00', '00:00:00,000'],
    [-0.0004, '00:00', '00:00:00,000'],
    [undefined, '00:00', '00:00:00,000'],
    [null, '00:00', '00:00:00,000'],
    ['12', '00:00', '00:00:00,000'],
    [NaN, '00:00', '00:00:00,000'],
    [Infinity, '00:00', '00:00:00,000'],
  ];
  for (const [secs, clock, srt] of cases) {
    test(`${String(secs)} s`, () => {
      assert.equal(fmtClock(secs), clock);
      assert.equal(fmtSrtTime(secs), srt);
      assert.equal(fmtVttTime(secs), srt.replace(',', '.'));
    });
  }
});

describe('escaping and grouping', () => {
  test('HTML keeps quotes, escapes & < > (ampersand first)', () => {
    assert.equal(escHtml(`a & b <c> "d" 'e' &amp;`), `a &amp; b &lt;c&gt; "d" 'e' &amp;amp;`);
  });
  test('CSV always quotes and doubles inner quotes', () => {
    assert.equal(escCsv('plain'), '"plain"');
    assert.equal(escCsv('say "hi", ok\nbye'), '"say ""hi"", ok\nbye"');
    assert.equal(escCsv(''), '""');
  });
  test('groups: same speaker joins, empty text kept, exact speaker comparison', () => {
    const segs = [
      { start: 1, speaker: 'Ana', text: 'Hi' },
      { start: 2, speaker: 'Ben', text: '' },
      { start: 3, speaker: 'Ben', text: ' ok ' },
      { start: 4, speaker: 'Ana', text: 'again' },
      { start: 5, speaker: 'Ana', text: '' },
      { start: 6, speaker: 'ana', text: 'x' },
      { start: 7, speaker: 'ana ', text: 'y' },
      { start: 8, speaker: 'Cy' },
    ];
    assert.deepEqual(groupBySpeaker(segs), [
      { speaker: 'Ana', start: 1, text: 'Hi' },
      { speaker: 'Ben', start: 2, text: 'ok' },
      { speaker: 'Ana', start: 4, text: 'again' },
      { speaker: 'ana', start: 6, text: 'x' },
      { speaker: 'ana ', start: 7, text: 'y' },
      { speaker: 'Cy', start: 8, text: '' },
    ]);
  });
  test('two segments of one speaker: one TXT block, two entries elsewhere', () => {
    const t = {
      title: 'T',
      segments: [
        { start: 5.0, end: 7.0, speaker: 'Ana', text: 'Hello' },
        { start: 7.2, end: 9, speaker: 'Ana', text: 'there' },
      ],
    };
    assert.equal(buildTxt(t), 'Ana    [00:05]\nHello there\n');
    assert.equal(buildSrt(t).split('-->').length - 1, 2);
    assert.equal(buildVtt(t).split('-->').length - 1, 2);
    assert.equal(JSON.parse(buildJson(t)).segments.length, 2);
    assert.equal(
      buildCsv(t),
      'index,start,end,speaker,text\n0,5.000,7.000,"Ana","Hello"\n1,7.200,9.000,"Ana","there"\n',
    );
  });
  test('JSON: job id empty or absent is null; numbers in shortest form', () => {
    const seg = { start: 0, end: 2.5, speaker: 'A', text: 'x' };
    for (const jobId of [undefined, '', null]) {
      const doc = JSON.parse(buildJson({ title: 't', jobId, segments: [seg] }));
      assert.equal(doc.job_id, null);
    }
    assert.match(buildJson({ title: 't', segments: [seg] }), /"start": 0,\n\s+"end": 2.5,/);
    assert.deepEqual(Object.keys(JSON.parse(buildJson({ title: 't', jobId: 'j', segments: [] }))), [
      'title',
      'job_id',
      'segments',
    ]);
  });
});

describe('cue text that subtitle players read as written', () => {
  // segment text -> the cue's text line(s) in SRT and in VTT; the other formats keep the
  // text as it is.
  const cases = [
    ['plain words', 'Ana: plain words', 'Ana: plain words'],
    ['one line\nand the next', 'Ana: one line\nand the next', 'Ana: one line\nand the next'],
    // An empty line ends a cue: the rest of the segment (and in VTT every later cue) was lost.
    ['first\n\nsecond', 'Ana: first\nsecond', 'Ana: first\nsecond'],
    ['a\r\n\r\nb\rc\n \t \nd', 'Ana: a\nb\nc\nd', 'Ana: a\nb\nc\nd'],
    ['\n\nstarts late', 'Ana: \nstarts late', 'Ana: \nstarts late'],
    // "-->" is the arrow of a timing line, in neither format's cue text.
    ['a --> b', 'Ana: a -- > b', 'Ana: a --&gt; b'],
    ['long arrow ---> here', 'Ana: long arrow --- > here', 'Ana: long arrow ---&gt; here'],
    // "<" starts a tag and "&" an escape in VTT only.
    ['I <3 this', 'Ana: I <3 this', 'Ana: I &lt;3 this'],
    ['a < b & c > d', 'Ana: a < b & c > d', 'Ana: a &lt; b &amp; c &gt; d'],
    ['<i>not a tag</i> &amp;', 'Ana: <i>not a tag</i> &amp;', 'Ana: &lt;i&gt;not a tag&lt;/i&gt; &amp;amp;'],
  ];
  const cueOf = (built) => built.replace(/^WEBVTT\n\n/, '').split('\n').slice(2, -1).join('\n');
  for (const [text, srt, vtt] of cases) {
    test(JSON.stringify(text), () => {
      const transcript = { title: 't', segments: [{ start: 3600.5, end: 3602, speaker: 'Ana', text }] };
      assert.equal(cueOf(buildSrt(transcript)), srt);
      assert.equal(cueOf(buildVtt(transcript)), vtt);
      assert.equal(buildSrt(transcript).split('\n')[1], '01:00:00,500 --> 01:00:02,000');
      assert.ok(buildTxt(transcript).includes(text.trim()), 'TXT keeps the text as it is');
      assert.ok(buildJson(transcript).includes(JSON.stringify(text)), 'JSON keeps the text as it is');
    });
  }
  test('a later cue stays a cue of its own', () => {
    const transcript = {
      title: 't',
      segments: [
        { start: 0, end: 1, speaker: 'Ana', text: 'one\n\n2\n00:00:05,000 --> 00:00:06,000\nfake' },
        { start: 1, end: 2, speaker: 'Ben', text: 'two' },
      ],
    };
    for (const built of [buildSrt(transcript), buildVtt(transcript)]) {
      const blocks = built.replace(/^WEBVTT\n\n/, '').split('\n\n');
      assert.equal(blocks.length, 2, built);
      assert.match(blocks[1], /^2\n00:00:01[,.]000 --> 00:00:02[,.]000\nBen: two\n$/);
      assert.equal(blocks[0].split('-->').length, 2, 'one timing line in the first cue');
    }
  });
});

// ffmpeg, an independent reader of both formats, reads the exported files back: every
// cue, its times (past an hour too) and its text lines. One ffmpeg run reads both files.
const ffmpeg = ['/usr/bin/ffmpeg', '/usr/local/bin/ffmpeg'].find((p) => existsSync(p));
test('ffmpeg reads the SRT and VTT exports back cue by cue', { skip: !ffmpeg && 'no ffmpeg' }, () => {
  const transcript = {
    title: 't',
    segments: [
      { start: 1, end: 2, speaker: 'Ana', text: 'one\n\ntwo' },
      { start: 2, end: 3.25, speaker: 'Ben', text: 'I <3 this & a < b' },
      { start: 3.25, end: 4, speaker: 'Ana', text: 'x > y --> z' },
      { start: 3725.5, end: 3730, speaker: 'Ben', text: 'past an hour\nsecond line' },
    ],
  };
  const dir = mkdtempSync(join(tmpdir(), 'tallowmere-subtitles-'));
  try {
    writeFileSync(join(dir, 'in.srt'), buildSrt(transcript));
    writeFileSync(join(dir, 'in.vtt'), buildVtt(transcript));
    execFileSync(ffmpeg, ['-v', 'error', '-nostdin', '-i', join(dir, 'in.srt'), '-i', join(dir, 'in.vtt'),
      '-map', '0', '-f', 'srt', join(dir, 'from-srt.srt'), '-map', '1', '-f', 'srt', join(dir, 'from-vtt.srt')]);
    const cuesRead = (file) => readFileSync(join(dir, file), 'utf8').replace(/\r\n/g, '\n').trim().split(/\n\n/).map((block) => {
      const [, timing, ...text] = block.split('\n');
      return [timing, text.join('\n')];
    });
    const expected = (arrow) => [
      ['00:00:01,000 --> 00:00:02,000', 'Ana: one\ntwo'],
      ['00:00:02,000 --> 00:00:03,250', 'Ben: I <3 this & a < b'],
      ['00:00:03,250 --> 00:00:04,000', `Ana: x > y ${arrow} z`],
      ['01:02:05,500 --> 01:02:10,000', 'Ben: past an hour\nsecond line'],
    ];
    assert.deepEqual(cuesRead('from-srt.srt'), expected('-- >'));
    assert.deepEqual(cuesRead('from-vtt.srt'), expected('-->'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

describe('empty transcript', () => {
  const empty = { title: 'Empty', jobId: '', segments: [] };
  const expected = {
    txt: '\n',
    srt: '',
    vtt: 'WEBVTT\n\n',
    json: '{\n  "title": "Empty",\n  "job_id": null,\n  "segments": []\n}',
    csv: 'index,start,end,speaker,text\n\n',
    md: '# Empty\n\n',
  };
  for (const [format, text] of Object.entries(expected)) {
    test(format, () => assert.equal(TEXT_BUILDERS[format](empty), text));
  }
  test('html has an empty body line', () => {
    const lines = buildHtml(empty).split('\n');
    assert.equal(lines.length, 13);
    assert.equal(lines[9], '<h1 dir="auto">Empty</h1>');
    assert.equal(lines[10], '');
    assert.equal(lines[11], '</body></html>');
    assert.equal(lines[12], '');
  });
  test('a transcript without segments builds like an empty one', () => {
    assert.equal(buildMarkdown({ title: 'Empty' }), expected.md);
    assert.equal(buildSrt({ title: 'Empty' }), '');
  });
});

describe('default file names', () => {
  const cases = [
    ['call.final.mp3', 'call.final'],
    ['notes', 'notes'],
    ['', 'transcript'],
    [undefined, 'transcript'],
    [null, 'transcript'],
    ['Meeting 3.5 recap', 'Meeting 3.5 recap'],
    ['summary.', 'summary.'],
    ['a..', 'a..'],
    ['.hidden', '.hidden'],
    ['  spaced title  ', '  spaced title  '],
    ['2024/05/notes.wav', '2024_05_notes'],
    ['../../etc/passwd', '.._.._etc_passwd'],
    ['v1.2/notes', 'v1.2_notes'],
  ];
  for (const [title, base] of cases) {
    test(`${JSON.stringify(title)} -> ${JSON.stringify(base)}`, () => assert.equal(exportBaseName(title), base));
  }
  test('summary. gives two full stops before the extension', async () => {
    const bridge = fakeBridge({ path: null });
    await exportFormat('txt', { title: 'summary.', segments: [] }, bridge);
    assert.equal(bridge.dialogs[0].defaultPath, 'summary..txt');
  });
});

// A stand-in for shellBridge: records dialogs and commands.
function fakeBridge(options = {}) {
  const path = 'path' in options ? options.path : '/tmp/out';
  const fail = options.fail ?? null;
  const bridge = {
    dialogs: [],
    calls: [],
    async saveDialog(options) {
      bridge.dialogs.push(options);
      return path;
    },
    async invoke(command, args) {
      bridge.calls.push([command, args]);
      if (fail !== null) throw fail;
      return null;
    },
  };
  return bridge;
}

describe('exportFormat', () => {
  test('an unknown id fails before any dialog', async () => {
    const bridge = fakeBridge();
    await assert.rejects(exportFormat('pdf', fixture, bridge), { message: 'Unknown format: pdf' });
    await assert.rejects(exportFormat('constructor', fixture, bridge), { message: 'Unknown format: constructor' });
    assert.equal(bridge.dialogs.length, 0);
    assert.equal(bridge.calls.length, 0);
  });

  test('cancel answers null and sends no command', async () => {
    for (const path of [null, undefined, '']) {
      const bridge = fakeBridge({ path });
      assert.equal(await exportFormat('srt', fixture, bridge), null);
      assert.equal(bridge.dialogs.length, 1);
      assert.deepEqual(bridge.calls, []);
    }
  });

  test('text formats: dialog options and export_text_file with the built text', async () => {
    for (const format of Object.keys(TEXT_BUILDERS)) {
      const bridge = fakeBridge({ path: `/home/u/out.${format}` });
      assert.equal(await exportFormat(format, fixture, bridge), `/home/u/out.${format}`);
      const id = format.toUpperCase();
      const ext = FORMAT_META[format].ext;
      assert.deepEqual(bridge.dialogs, [
        {
          title: `Save as ${id}`,
          defaultPath: `Q&A <Board> "Review" 'draft'.${ext}`,
          filters: [{ name: id, extensions: [ext] }],
        },
      ]);
      assert.deepEqual(bridge.calls, [
        ['export_text_file', { filePath: `/home/u/out.${format}`, contents: TEXT_BUILDERS[format](fixture) }],
      ]);
    }
  });

  test('docx hands the transcript over whole, job id included', async () => {
    const bridge = fakeBridge({ path: '/home/u/out.docx' });
    assert.equal(await exportFormat('docx', fixture, bridge), '/home/u/out.docx');
    assert.equal(bridge.dialogs[0].title, 'Save as DOCX');
    assert.deepEqual(bridge.dialogs[0].filters, [{ name: 'DOCX', extensions: ['docx'] }]);
    assert.equal(bridge.calls.length, 1);
    const [command, args] = bridge.calls[0];
    assert.equal(command, 'export_docx');
    assert.deepEqual(Object.keys(args), ['filePath', 'transcript']);
    assert.equal(args.filePath, '/home/u/out.docx');
    assert.equal(args.transcript, fixture);
    assert.equal(args.transcript.jobId, 'job_42');
  });

  test('a failing command rejects with its error text unchanged, no retry', async () => {
    const text = 'write /ro/out.txt: Permission denied (os error 13)';
    for (const format of ['txt', 'docx']) {
      const bridge = fakeBridge({ path: '/ro/out.txt', fail: text });
      await assert.rejects(exportFormat(format, fixture, bridge), (e) => e === text);
      assert.equal(bridge.calls.length, 1);
    }
  });

  test('uses the global shellBridge when none is given', async () => {
    const bridge = fakeBridge({ path: '/tmp/x.md' });
    globalThis.shellBridge = bridge;
    try {
      assert.equal(await exportFormat('md', { title: '', segments: [] }), '/tmp/x.md');
      assert.equal(bridge.dialogs[0].defaultPath, 'transcript.md');
      assert.deepEqual(bridge.calls, [['export_text_file', { filePath: '/tmp/x.md', contents: '# \n\n' }]]);
    } finally {
      delete globalThis.shellBridge;
    }
  });
});

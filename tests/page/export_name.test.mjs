// The name an export proposes: the whole title, without only a real media extension, cut
// between characters so that with its extension it fits in 255 bytes. Run under Node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exportBaseName, exportFormat, FORMATS, FORMAT_META, MAX_FILE_NAME_BYTES } from '../../ui/exports.js';

const bytes = (s) => Buffer.byteLength(s, 'utf8');
const FAMILY = '👨‍👩‍👧';

test('a "." inside a title is the title\'s own; only a media extension goes', () => {
  const cases = [
    ['St. Petersburg', 'St. Petersburg'],
    ['محاضرة د. أحمد', 'محاضرة د. أحمد'],
    ['Meeting 3.5 recap', 'Meeting 3.5 recap'],
    ['notes.v2', 'notes.v2'],
    ['report.final.docx', 'report.final.docx'],
    ['Interview.MOV', 'Interview'],
    ['call.final.mp3', 'call.final'],
    ['St. Petersburg.m4a', 'St. Petersburg'],
    ['.mp3', '.mp3'],
    ['Q1/Q2 review.wav', 'Q1_Q2 review'],
  ];
  for (const [title, base] of cases) assert.equal(exportBaseName(title), base, title);
});

test('a long title is kept whole up to what the file system takes, cut between characters', () => {
  const cases = [
    // [name, title, what the proposed name must start with]
    ['306 bytes of ASCII', 'a'.repeat(306), 'a'.repeat(250)],
    ['Arabic, two bytes a letter', 'م'.repeat(200), 'م'.repeat(125)],
    ['a family emoji across the limit', 'a'.repeat(245) + FAMILY + 'tail', 'a'.repeat(245)],
    ['a Devanagari conjunct across the limit', 'a'.repeat(240) + 'क्षत्रिय', 'a'.repeat(240) + 'क्ष'],
    ['an accent after its letter', 'a'.repeat(246) + 'e\u0301z', 'a'.repeat(246) + 'e\u0301'],
  ];
  for (const fmt of FORMATS) {
    const { ext } = FORMAT_META[fmt];
    for (const [name, title, head] of cases) {
      const file = `${exportBaseName(title, ext)}.${ext}`;
      assert.ok(bytes(file) <= MAX_FILE_NAME_BYTES, `${name} (${fmt}): ${bytes(file)} bytes`);
      assert.ok(file.startsWith(head), `${name} (${fmt}) keeps the head of the title`);
      assert.ok(title.startsWith(file.slice(0, -ext.length - 1)), `${name} (${fmt}) is a head of the title`);
      assert.ok(!file.includes('\uFFFD'), `${name} (${fmt}) splits no character`);
    }
  }
  // A family emoji that does not fit whole is left out whole.
  assert.equal(exportBaseName('a'.repeat(245) + FAMILY + 'tail', 'txt'), 'a'.repeat(245));
  // A title that fits stays whole.
  const fits = 'b'.repeat(MAX_FILE_NAME_BYTES - '.txt'.length);
  assert.equal(exportBaseName(fits, 'txt'), fits);
  assert.equal(exportBaseName(`${fits}x`, 'txt'), fits);
});

test('the save panel is offered the whole name', async () => {
  const dialogs = [];
  const bridge = { saveDialog: async (o) => { dialogs.push(o); return null; }, invoke: async () => null };
  const title = `${'د. أحمد '.repeat(30)}St. Petersburg`;
  await exportFormat('docx', { title, segments: [] }, bridge);
  const name = dialogs[0].defaultPath;
  assert.ok(bytes(name) <= MAX_FILE_NAME_BYTES, `${bytes(name)} bytes`);
  assert.ok(name.endsWith('.docx'));
  assert.ok(title.startsWith(name.slice(0, -5)));
});

// Fixtures of the transcript view's page tests: command answers as the openers receive
// them, a small WAV for the player, and helpers that open a transcript in the page.

// A stored local transcript as open_transcript answers it.
export function localAnswer(id = 'local_interview', overrides = {}) {
  return {
    job_id: id,
    filename: 'Board meeting.wav',
    source_path: null,
    result: {
      transcript: {
        segments: [
          { start: 0, end: 4.2, speaker: 'SPEAKER_00', text: 'Good morning, everyone. Let us begin with the quarterly figures.' },
          { start: 4.2, end: 9.8, speaker: 'SPEAKER_00', text: 'Revenue is up eleven percent, mostly from the northern region.' },
          { start: 10.5, end: 15, speaker: 'SPEAKER_01', text: 'That is better than we planned. What drove the north?' },
          { start: 15, end: 22.4, speaker: 'SPEAKER_00', text: 'Two new distributors, and the price change in March.' },
          { start: 23, end: 27.5, speaker: 'Ana', text: 'I can add the details from the field reports.' },
          { start: 27.5, end: 31, speaker: 'SPEAKER_01', text: 'Please do. Next item: hiring.' },
        ],
      },
    },
    ...overrides,
  };
}

// The service's result document as the transcription commands answer it.
export function cloudAnswer(id = 'job_7f3a', overrides = {}) {
  return {
    job_id: id,
    filename: 'Interview.MOV',
    result: {
      segments: [
        { start: 0, end: 3, speaker: 'A', text: ' Hello there. ' },
        { start: 3, end: 6, speaker: 'B', text: 'Hi.' },
      ],
    },
    ...overrides,
  };
}

// A mono 16-bit WAV of `seconds` of silence at 8 kHz.
export function silentWav(seconds = 4) {
  const rate = 8000;
  const n = Math.round(rate * seconds);
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  return buf;
}

// A long transcript: `count` segments over `hours`, speakers taking turns in runs.
export function longAnswer(count = 5000, hours = 4, id = 'local_long') {
  const step = (hours * 3600) / count;
  const words = 'we looked at the numbers again and the picture is clearer than last week so the plan holds'.split(' ');
  const segments = [];
  for (let i = 0; i < count; i += 1) {
    const speaker = `SPEAKER_0${Math.floor(i / 3) % 4}`;
    const len = 8 + (i * 7) % 20;
    const text = Array.from({ length: len }, (_, k) => words[(i + k) % words.length]).join(' ') + '.';
    segments.push({ start: +(i * step).toFixed(3), end: +((i + 1) * step - 0.2).toFixed(3), speaker, text });
  }
  return { job_id: id, filename: 'Four-hour workshop.wav', source_path: null, result: { transcript: { segments } } };
}

// Opens an answer in the view, as the openers do (page side).
export async function openInView(page, answer, localPath = null) {
  await page.evaluate(async ([a, p]) => {
    const app = await import('/app.js');
    app.setCurrentJob(a);
    app.initTranscriptState(a, p);
    app.showScreen('home');
    app.renderResult();
  }, [answer, localPath]);
  await playerSettled(page);
}

// Waits until the player has its file, or says why it has none (it asks the native side
// about the sound server first).
export async function playerSettled(page) {
  await page.waitForFunction(() => {
    const el = document.querySelector('#player-host .media-player');
    return el ? el.hasAttribute('src') : !!document.querySelector('#player-host .player-empty');
  });
}

// Reads a live binding or calls an export of app.js.
export function app(page, fn, arg) {
  return page.evaluate(async ([src, a]) => {
    const mod = await import('/app.js');
    // eslint-disable-next-line no-new-func
    return new Function('app', 'arg', `return (${src})(app, arg);`)(mod, a);
  }, [fn.toString(), arg]);
}

// Page errors other than chromium refusing file:// media from the test server's http
// origin (the application's own origin may load them; the tests route media instead).
export function pageErrors(errors) {
  return errors.filter((e) => !e.includes('Not allowed to load local resource: file://'));
}

// Serves `body` at every URL matching `pattern`, with byte ranges (media is seekable only
// when its server answers ranges).
export async function routeMedia(page, pattern, body, contentType = 'audio/wav') {
  await page.route(pattern, (route) => {
    const range = /^bytes=(\d*)-(\d*)$/.exec(route.request().headers().range || '');
    if (!range) {
      return route.fulfill({ status: 200, contentType, headers: { 'accept-ranges': 'bytes' }, body });
    }
    const start = range[1] ? Number(range[1]) : 0;
    const end = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
    return route.fulfill({
      status: 206,
      contentType,
      headers: { 'accept-ranges': 'bytes', 'content-range': `bytes ${start}-${end}/${body.length}` },
      body: body.subarray(start, end + 1),
    });
  });
}

// Resolves once the transcript body's scroll position has held for five frames (a smooth
// scroll has ended).
export function scrollSettled(page) {
  return page.waitForFunction(() => new Promise((r) => {
    const b = document.getElementById('result-body');
    let last = -1;
    let still = 0;
    const tick = () => {
      if (b.scrollTop === last) still += 1; else still = 0;
      last = b.scrollTop;
      if (still >= 5) r(true); else requestAnimationFrame(tick);
    };
    tick();
  }));
}

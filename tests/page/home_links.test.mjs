// Link transcription from Home: normalising a pasted link, refusing what is not an http(s)
// media link, the friendly failure sentences, and the flow around transcribe_url_cloud.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError, deferred, homeAsFresh } from './lib/harness.mjs';

const env = pageEnv();

// On the shared page, what a fresh page shows at a row's start: Home as a fresh page shows
// it (homeAsFresh) with an empty link input; `answers` given (the link command unanswered
// otherwise), the calls forgotten.
async function linksAgain(o, answers = {}) {
  await homeAsFresh(o, { answers: { transcribe_url_cloud: undefined, ...answers } });
  await o.page.evaluate(() => { document.getElementById('home-url-input').value = ''; });
}

// The rows share one page, each from what a fresh page shows (linksAgain). The success row
// comes before any other link is sent: it reads the page's errors since its load. The
// refused links' row is last: it signs out.
test('one page: the link rules, a link that opens, a failed link, then the refused ones and signing out', async (t) => {
  const o = await env.open(t);
  const { page, bridge, errors } = o;
  await t.test('URL normalisation: scheme added when missing, standard form; refused texts', async () => {
    const cases = [
      ['example.com/talk', 'https://example.com/talk'],
      ['  youtu.be/abc?t=5  ', 'https://youtu.be/abc?t=5'],
      ['HTTPS://Example.COM', 'https://example.com/'],
      ['http://media.example.org/a b.mp3', 'http://media.example.org/a%20b.mp3'],
      ['www.example.com:8443/x', 'https://www.example.com:8443/x'],
      ['a.b', 'https://a.b/'],
      ['podcast', null],
      ['localhost:8080', null],
      ['http://localhost:8080/feed', null],
      ['https://intranet/video', null],
      ['ftp://example.com/file.mp3', null],
      ['file:///home/u/a.mp3', null],
      ['javascript:alert(1)', null],
      ['.com', null],
      ['example.', null],
      ['example. com', null],
      ['', null],
      ['   ', null],
    ];
    const got = await page.evaluate(async (list) => {
      const { _normalizeMediaUrl } = await import('/app.js');
      return list.map(([s]) => _normalizeMediaUrl(s));
    }, cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  // The service's own account of a link it could not take (a failed job's error, or the
  // detail of its 4xx refusal) is told by the sentence its lead matches; the rest of the
  // account may quote the link, whose words are the user's and are never read.
  await t.test('friendly link errors: the first row its lead matches, else the text cut to 240 characters', async () => {
    const job = (account) => `transcription failed: ${account}`;
    const AGE = 'This video is age-restricted and requires a YouTube sign-in. Try a different URL.';
    const SIGNIN = 'This source requires a sign-in we can\'t perform. Try a different URL.';
    const PRIVATE = 'This video is private or members-only.';
    const GONE = 'This video is unavailable in your region or has been removed.';
    const UNKNOWN = 'We couldn\'t recognise that URL. Try a YouTube, podcast, or direct media link.';
    const NETWORK = 'Network error fetching that URL. Check your connection and retry.';
    const cases = [
      [job('ERROR: [youtube] abc: Sign in to confirm your age. This video may be inappropriate'), SIGNIN],
      [job('This video is age-restricted'), AGE],
      [job('age restricted content'), AGE],
      [job('ERROR: [youtube] abc: sign in to confirm you\'re not a bot'), SIGNIN],
      [job('signin to confirm'), SIGNIN],
      [job('Login required'), SIGNIN],
      [job('Use --cookies for an account to confirm'), SIGNIN],
      [job('ERROR: [youtube] abc: Private video. Sign in if you\'ve been granted access'), PRIVATE],
      [job('Join this channel to get access to members-only content'), PRIVATE],
      [job('ERROR: Video unavailable'), GONE],
      [job('ERROR: [youtube] abc: Video unavailable. This video has been removed by the uploader'), GONE],
      [job('The video is not available in your country'), GONE],
      [job('geo-restricted'), GONE],
      [job('ERROR: Unsupported URL: https://x.example/watch'), UNKNOWN],
      [job('No video formats found!'), UNKNOWN],
      [job('ERROR: [generic] talk: extractor for this site was not found'), UNKNOWN],
      [job('operation timed out'), NETWORK],
      [job('No route to host'), NETWORK],
      [job('Name or service not known'), NETWORK],
      [job('connection refused'), NETWORK],
      // The downloader's fixed lead of a fetch that failed, and its network cause in brackets.
      [job('ERROR: [generic] talk: Unable to download webpage: <urlopen error [Errno 110] Connection timed out> (caused by URLError(TimeoutError(110, \'Connection timed out\')))'), NETWORK],
      [job('ERROR: [generic] talk: Unable to download webpage: <urlopen error [Errno -2] Name or service not known>'), NETWORK],
      // ... but the cause's lead only: a link it names is never read.
      [job('ERROR: [generic] talk: Unable to download webpage: <urlopen error unknown url type: https://connection.example/network>'),
        'transcription failed: ERROR: [generic] talk: Unable to download webpage: <urlopen error unknown url type:'],
      // The service's refusal of a link: its answer's detail.
      ['server 400: {"detail":"Unsupported URL"}', UNKNOWN],
      ['server 404: Video unavailable', GONE],
      ['server 422: {"detail":"url: a text is required"}', 'server 422: {"detail":"url: a text is required"}'],
      // The user's link, quoted by the service, is read for no word: "removed-scenes.mp3".
      [job('Unsupported URL: https://media.example.test/removed-scenes.mp3'), UNKNOWN],
      [job('ERROR: [generic] removed-scenes: Unable to download webpage'),
        'transcription failed: ERROR: [generic] removed-scenes: Unable to download webpage'],
      [job('\'media.example.test/removed-scenes.mp3\' is not a valid URL'),
        'transcription failed: \'media.example.test/removed-scenes.mp3\' is not a valid URL'],
      [job('ERROR: [generic] Unable to download https://media.example.test/private-video-connection.mp3'),
        'transcription failed: ERROR: [generic] Unable to download'],
      // Words of the rows in failures that are not the service's account of the link.
      ['http: Could not resolve host: x.example', 'Can\'t reach Tallowmere. Check your connection and try again.'],
      ['server 500: private video store removed', 'server 500: private video store removed'],
      [job('x'.repeat(240 - 22)), job('x'.repeat(240 - 22))],
      [job('y'.repeat(300)), `${job('y'.repeat(300)).slice(0, 240)}…`],
    ];
    const got = await page.evaluate(async (list) => {
      const { _friendlyUrlError } = await import('/app.js');
      return list.map(([s]) => _friendlyUrlError(s));
    }, cases);
    for (const [i, [text, want]] of cases.entries()) assert.equal(got[i], want, text);
  });

  await t.test('link flow: the normalised link is sent and shown; success opens it and empties the input', async () => {
    const answer = { job_id: 'u1', filename: 'https://example.com/talk', result: { segments: [] } };
    await linksAgain(o, { transcribe_url_cloud: answer });
    await page.click('#hero-tab-link');
    assert.equal(await page.getAttribute('#home-url-input', 'placeholder'), 'https://…');
    assert.equal(await page.isVisible('#home-url-signin-note'), false);
    await page.fill('#home-url-input', 'example.com/talk');
    await page.click('#home-url-form button[type="submit"]');
    await bridge.waitForInvoke('transcribe_url_cloud');
    assert.deepEqual(bridge.invokes('transcribe_url_cloud'), [{ url: 'https://example.com/talk' }]);
    await page.waitForFunction(() => document.getElementById('home-url-input').value === '');
    const st = await page.evaluate(async () => (await import('/app.js')).getHomeState());
    assert.deepEqual(st.currentJob, answer);
    assert.equal(await page.textContent('#status-text'), '');
    const [done] = bridge.invokes('telemetry_track').filter((a) => a.event === 'transcribe_completed').map((a) => a.props);
    assert.equal(done.mode, 'url-cloud');
    assert.equal(typeof done.processing_seconds, 'number');
    assert.deepEqual(errors, []);
  });

  await t.test('link flow: the shown link while it runs, the friendly failure once in the status line, the raw text tracked', async () => {
    await linksAgain(o);
    let release;
    bridge.answer('transcribe_url_cloud', () => new Promise((_, reject) => { release = () => reject(new Error('transcription failed: ERROR: [youtube] abc: Private video')); }));
    await page.click('#hero-tab-link');
    await page.fill('#home-url-input', 'youtube.com/watch?v=abc');
    await page.press('#home-url-input', 'Enter');
    await bridge.waitForInvoke('transcribe_url_cloud');
    assert.equal(await page.inputValue('#home-url-input'), 'https://youtube.com/watch?v=abc');
    assert.equal(await page.textContent('#status-text'), 'Sending the link…');
    assert.equal(await page.isVisible('#spinner'), true);
    release();
    await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Link transcription failed'));
    assert.equal(await page.textContent('#status-text'), 'Link transcription failed: This video is private or members-only.');
    assert.equal(await page.$('.toast-item'), null, 'one message: no toast says it again');
    assert.equal(await page.inputValue('#home-url-input'), 'https://youtube.com/watch?v=abc', 'the input keeps the link');
    const failed = bridge.invokes('telemetry_track').filter((a) => a.event === 'transcribe_failed').map((a) => a.props);
    assert.deepEqual(failed, [{ mode: 'url-cloud', error: 'transcription failed: ERROR: [youtube] abc: Private video' }]);
  });

  await t.test('link flow: a refused link, an empty input, and signed out', async () => {
    // What the link before left: its failure in the status line, its link in the input.
    bridge.answer('transcribe_url_cloud', bridgeError('unused'));
    bridge.clear();
    await page.evaluate(() => window.TM.setStatus(''));
    await page.fill('#home-url-input', '');
    await page.click('#hero-tab-link');
    await page.fill('#home-url-input', '   ');
    await page.press('#home-url-input', 'Enter');
    assert.equal(await page.textContent('#status-text'), '');
    await page.fill('#home-url-input', 'ftp://example.com/a.mp3');
    await page.click('#home-search');
    await page.press('#home-url-input', 'Enter');
    assert.equal(await page.textContent('#status-text'), 'That doesn\'t look like a URL. Paste a YouTube or media link (https://…).');
    assert.equal(await page.$('.toast-item'), null, 'one message: no toast says it again');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'home-url-input');
    assert.equal(bridge.invokes('transcribe_url_cloud').length, 0);

    // Signed out (a native sign-out while on Home): the link is not sent.
    bridge.answer('auth_status', false);
    await bridge.emit('auth-changed', { signed_in: false, cancelled_in_flight: 0 });
    await page.evaluate(() => {
      document.getElementById('home-url-input').value = 'example.com/x';
      document.getElementById('home-url-form').requestSubmit();
    });
    assert.equal(await page.textContent('#status-text'), 'Sign in to transcribe.');
    assert.equal(await page.inputValue('#home-url-input'), 'https://example.com/x');
    assert.equal(bridge.invokes('transcribe_url_cloud').length, 0);
  });
});

test('link flow: a refused link is told once, and the next link sent replaces it', async (t) => {
  const answer = { job_id: 'u2', filename: 'https://example.com/ok', result: { segments: [] } };
  const held = deferred();
  const { page, bridge } = await env.open(t, { clock: true, answers: { transcribe_url_cloud: () => held.promise } });
  const toasts = () => page.$$eval('.toast-item', (l) => l.map((e) => e.textContent));
  await page.click('#hero-tab-link');
  await page.fill('#home-url-input', 'ftp://example.com/a.mp3');
  await page.press('#home-url-input', 'Enter');
  await page.clock.runFor(100);
  assert.equal(await page.textContent('#status-text'), 'That doesn\'t look like a URL. Paste a YouTube or media link (https://…).');
  assert.deepEqual(await toasts(), [], 'one message: no toast says it again');
  await page.fill('#home-url-input', 'example.com/ok');
  await page.press('#home-url-input', 'Enter');
  await bridge.waitForInvoke('transcribe_url_cloud');
  assert.equal(await page.textContent('#status-text'), 'Sending the link…');
  held.resolve(answer);
  await page.waitForFunction(() => document.getElementById('home-url-input').value === '');
  assert.deepEqual(await toasts(), []);
});

// A failed link goes the way a failed file goes: one handling of a failed cloud call.
test('link flow: an ended session takes the signed-out path, a low balance the top-up; the link sentences only for the service\'s own account of the link', async (t) => {
  const SITE = 'site.tallowmere.test';
  const cases = [
    // [error text, the status line (null: the session ends), the toast]
    ['unauthorized', null, 'Your Tallowmere session expired. Sign in again to continue using Cloud.'],
    ['payment required', `Your balance is too low for this link — top up at ${SITE}/pricing.`, 'Top up to transcribe this link.'],
    // A failed link is told once, in the status line: no toast says it again.
    ['transcription failed: ERROR: Video unavailable', 'Link transcription failed: This video is unavailable in your region or has been removed.', null],
    ['server 400: {"detail":"Unsupported URL"}', 'Link transcription failed: We couldn\'t recognise that URL. Try a YouTube, podcast, or direct media link.', null],
    // Words of the link sentences in texts that are not the service's account of the link.
    ['auth: keychain: the connection to the keyring was removed',
      'Link transcription failed: Couldn’t reach the keyring, where Tallowmere keeps your sign-in. Start or unlock your keyring (the Secret Service: GNOME Keyring, KeePassXC, …), then try again.', null],
    ['server 500: private video store removed', 'Link transcription failed: server 500: private video store removed', null],
    // The service's account names the media by the link ("removed-scenes"): the link's words say nothing.
    ['transcription failed: ERROR: [generic] removed-scenes: Unable to download webpage',
      'Link transcription failed: transcription failed: ERROR: [generic] removed-scenes: Unable to download webpage', null],
    ['job deleted: the job was deleted on the service before its transcript was fetched',
      `This transcription was deleted on ${SITE} before it reached the app.`, null],
    // The service held the link past the stall limit: it may have made the job.
    ['may have arrived: error sending request for url (http://127.0.0.1:9/api/v1/transcribe/url): timed out: less than 16 bytes a second for 30 s',
      'Tallowmere didn’t answer, but it may already have received this link: it may be transcribing and will appear in your Library.', null],
  ];
  const send = async (page) => {
    await page.fill('#home-url-input', 'https://media.example.test/a.mp3');
    await page.press('#home-url-input', 'Enter');
  };
  const toasts = (page) => page.$$eval('.toast-item', (l) => l.map((e) => e.textContent));
  // One page: the failures that keep the session, one link after the other, then the
  // session's end last (the page signs out).
  const { page, bridge } = await env.open(t, { answers: { auth_status: true } });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await page.click('#hero-tab-link');
  for (const [i, [failure, shown, toast]] of cases.filter(([, seen]) => seen !== null).entries()) {
    bridge.answer('transcribe_url_cloud', bridgeError(failure));
    await page.evaluate(() => document.getElementById('toast-stack').replaceChildren());
    await send(page);
    await bridge.waitForInvoke('transcribe_url_cloud', { count: i + 1 });
    await page.waitForFunction(() => document.getElementById('status-text').textContent !== 'Sending the link…');
    assert.equal(await page.textContent('#status-text'), shown, failure);
    assert.equal(bridge.invokes('sign_out').length, 0, failure);
    assert.deepEqual(await toasts(page), toast === null ? [] : [toast], failure);
  }
  for (const [failure, , toast] of cases.filter(([, shown]) => shown === null)) {
    // What the links before left: their line in the status, their toasts, their calls.
    bridge.answer('transcribe_url_cloud', bridgeError(failure));
    await page.evaluate(async () => {
      (await import('/app.js')).setStatus('');
      document.getElementById('toast-stack').replaceChildren();
    });
    bridge.clear();
    await send(page);
    await bridge.waitForInvoke('transcribe_url_cloud');
    await page.waitForSelector('#auth-gate:not(.hidden)');
    assert.equal(await page.textContent('#status-text'), 'Tallowmere session expired — sign in again to continue using Cloud.', failure);
    assert.equal(bridge.invokes('sign_out').length, 1, failure);
    assert.deepEqual(await toasts(page), [toast], failure);
  }
});

// The page's own sign-out of an ended session cancels the link's request in flight: that
// "cancelled" belongs to the signed-out path and is never told as a failed link.
test('link flow: a link the end of the session cancelled is not told as failed', async (t) => {
  const held = deferred();
  const { page, bridge } = await env.open(t, {
    answers: {
      auth_status: true,
      transcribe_url_cloud: () => held.promise,
      sign_out: () => { held.reject(new Error('cancelled')); return null; },
    },
  });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await page.evaluate(() => {
    window.__statuses = [];
    const el = document.getElementById('status-text');
    new MutationObserver(() => window.__statuses.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#hero-tab-link');
  await page.fill('#home-url-input', 'https://media.example.test/a.mp3');
  await page.press('#home-url-input', 'Enter');
  await bridge.waitForInvoke('transcribe_url_cloud');
  // Another answer met the refusal: the page takes the signed-out path.
  await page.evaluate(() => import('./core/auth.js').then((m) => m.endSession()));
  await page.waitForSelector('#auth-gate:not(.hidden)');
  await bridge.waitForInvoke('sign_out');
  await page.waitForFunction(() => document.getElementById('status-text').textContent
    === 'Tallowmere session expired — sign in again to continue using Cloud.');
  const statuses = await page.evaluate(() => window.__statuses);
  assert.ok(!statuses.some((s) => s.startsWith('Link transcription failed')), JSON.stringify(statuses));
});

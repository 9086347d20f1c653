// Fixtures of the transcript tabs' page tests: a page that is signed in (or out) through
// the account's own commands and events, and the service's job documents as the native
// commands answer them.

// Opens the page with the sign-in answered by `auth.signedIn` (true unless `signedIn`
// false is given); answers {page, bridge, errors, auth}. Flip the sign-in with signIn() /
// signOut() below.
export async function openTabsPage(env, t, { signedIn = true, answers = {}, ...options } = {}) {
  const auth = { signedIn };
  const opened = await env.open(t, {
    ...options,
    answers: {
      auth_status: () => auth.signedIn,
      get_me: { email: 'ada@example.test', pro_active: false },
      get_credits: { payg_hours_remaining: 3 },
      ...answers,
    },
  });
  if (signedIn) await opened.page.waitForFunction(() => window.TM.isSignedIn());
  return { ...opened, auth };
}

export async function signIn({ page, bridge, auth }) {
  auth.signedIn = true;
  await bridge.emit('auth-changed', { signed_in: true });
  await page.waitForFunction(() => window.TM.isSignedIn());
}

export async function signOut({ page, bridge, auth }) {
  auth.signedIn = false;
  await bridge.emit('auth-changed', { signed_in: false, cancelled_in_flight: 0 });
  await page.waitForFunction(() => !window.TM.isSignedIn());
}

// A brief as get_job_overview answers it once written.
export function briefDoc(overrides = {}) {
  return {
    title: 'Service title',
    thesis: 'Growth came from the north.',
    takeaways: [
      { title: 'Revenue up', line: 'Eleven percent over plan.' },
      { line: 'an entry without a title is left out' },
      { title: 'Hiring next' },
    ],
    chapters: [
      { start: 0, title: 'Figures', line: 'The quarter in numbers.' },
      { start: 65, title: 'The north', line: 'Distributors and prices.' },
      { start: 'soon', title: 'Hiring' },
    ],
    entities: { people: ['Ana'], organizations: ['Northwind'], numbers: ['eleven percent'], dates: ['March'] },
    speakers: ['SPEAKER_00', 'SPEAKER_01', 'Ana'],
    language: 'en',
    entitled: true,
    sample: false,
    ...overrides,
  };
}

export function faqDoc(items, sample = false) {
  return {
    faq: {
      items: items ?? [
        { question: 'What drove the north?', answer: 'Two new distributors.', start: 75 },
        { question: 'Who reports next?', answer: 'Ana.', start: 0 },
      ],
      sample,
    },
  };
}

// Reads the brief panel: the empty state or the rendered parts.
export function readBrief(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    const btn = $('summary-generate-btn');
    return {
      empty: shown('result-summary-empty') ? $('result-summary-sub').textContent : null,
      button: btn.classList.contains('hidden') ? null : { label: btn.textContent, disabled: btn.disabled },
      content: shown('result-summary-content'),
      cards: shown('result-summary-content')
        ? ['ov-brief', 'ov-faq', 'ov-chapters-card', 'ov-entities-card', 'ov-lock'].filter(shown) : [],
    };
  });
}

// Mounts a player whose element records the times it is sought to (window.__seeks), with
// its metadata counted as loaded and playing always allowed.
export function recordSeeks(page) {
  return page.evaluate(async () => {
    const player = await import('/player.js');
    player.mountPlayer(document.getElementById('player-host'), '/m/talk.wav', 'talk.wav');
    const el = player.currentMedia();
    window.__seeks = [];
    Object.defineProperty(el, 'readyState', { get: () => 4 });
    Object.defineProperty(el, 'currentTime', { get: () => window.__seeks.at(-1) ?? 0, set: (v) => window.__seeks.push(v) });
    el.play = () => Promise.resolve();
  });
}

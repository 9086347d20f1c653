// The account's balance: one rule for every surface that shows it (the sidebar's balance
// line, the Settings card and the Credits screen, which reaches it as window.TM.balance).
//
// Spendable hours are the plan's hours while the plan is active, plus the pay-as-you-go,
// trial and bonus hours; a negative pay-as-you-go figure (usage past zero) lowers the sum.
// Only when no bucket holds anything do the answer's `credits`, then `balance`, stand in.
// The kind names the one bucket the hours come from ("pro", "trial", "bonus"), or "payg"
// when they come from pay-as-you-go, from several buckets or from a fallback.

const BUCKETS = [
  ['pro', 'pro_hours_remaining_in_period'],
  ['payg', 'payg_hours_remaining'],
  ['trial', 'trial_hours_remaining'],
  ['bonus', 'bonus_hours_remaining'],
];

// A number of hours as the service may send it: a finite number or a numeric text; 0 else.
export function hoursOf(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

// {hours, minutes, kind} of a credits answer (anything that is not an object counts as an
// empty one); minutes are the hours x 60, rounded.
export function balanceOf(credits) {
  const c = credits && typeof credits === 'object' && !Array.isArray(credits) ? credits : {};
  let hours = 0;
  const held = [];
  for (const [kind, key] of BUCKETS) {
    if (kind === 'pro' && c.pro_active !== true) continue;
    const h = hoursOf(c[key]);
    if (h === 0) continue;
    hours += h;
    held.push([kind, h]);
  }
  let kind = 'payg';
  if (held.length === 0) {
    if (c.credits !== undefined) hours = hoursOf(c.credits);
    else if (c.balance !== undefined) hours = hoursOf(c.balance);
  } else if (held.length === 1) {
    kind = held[0][0];
  }
  // Sums of fractions (2.1 + 0.2) carry float noise; a millionth of an hour is below a minute.
  hours = Math.round(hours * 1e6) / 1e6;
  return { hours, minutes: Math.round(hours * 60), kind };
}

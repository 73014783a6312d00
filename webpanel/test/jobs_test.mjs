// A scheduled job's schedule in words (work/jobs.ts): the cron shapes that
// have simpler words, and every other expression shown as it is.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadTexts } from '../src/ui/i18n.ts';
import { scheduleWords } from '../src/work/jobs.ts';

await loadTexts('en');

test('the common cron shapes get words, any other expression is shown as written', () => {
  const cron = (cron_expr, timezone) => ({ kind: 'cron', cron_expr, timezone });
  const cases = [
    [cron('0 9 * * *'), 'every day at 09:00'],
    [cron('  5   7 * * *  '), 'every day at 07:05'],
    [cron('0 9 * * *', 'Asia/Shanghai'), 'every day at 09:00 (Asia/Shanghai)'],
    [cron('5 * * * *'), 'every hour at minute 05'],
    [cron('30 18 * * 1-5'), 'every weekday at 18:30'],
    [cron('0 9 * * 1,3'), 'every Monday, Wednesday at 09:00'],
    [cron('0 9 * * 7'), 'every Sunday at 09:00'],
    [cron('60 9 * * *'), 'cron 60 9 * * *'],
    [cron('0 24 * * *'), 'cron 0 24 * * *'],
    [cron('0 9 1 * *'), 'cron 0 9 1 * *'],
    [cron('0 9 * 1 *'), 'cron 0 9 * 1 *'],
    [cron('*/5 * * * *'), 'cron */5 * * * *'],
    [cron('0 */2 * * *'), 'cron 0 */2 * * *'],
    [cron('0 9 * * 8'), 'cron 0 9 * * 8'],
    [cron('0 9 * * 1,'), 'cron 0 9 * * 1,'],
    [cron('0 9 * * MON'), 'cron 0 9 * * MON'],
    [cron('0 9 * *'), 'cron 0 9 * *'],
    [cron('0 0 9 * * *'), 'cron 0 0 9 * * *'],
    [cron('0 9 * * *', ''), 'every day at 09:00'],
  ];
  for (const [s, want] of cases) assert.equal(scheduleWords(s), want, s.cron_expr);
});

test('intervals and one-off times are worded, and a schedule that is not one gives no words', () => {
  const cases = [
    [{ kind: 'every', every: '24h' }, 'every 24h'],
    [{ kind: 'every', every_ms: 90000 }, 'every 90000 ms'],
    [{ kind: 'every' }, 'every'],
    [{ kind: 'cron' }, 'cron'],
    [{ kind: 'mystery' }, 'mystery'],
    [{}, ''],
    [null, ''],
    [undefined, ''],
    ['0 9 * * *', ''],
  ];
  for (const [s, want] of cases) assert.equal(scheduleWords(s), want, JSON.stringify(s));
  const once = scheduleWords({ kind: 'at', at: '2026-03-04T05:06:07Z' });
  assert.match(once, /^once at .*2026/);
  assert.equal(scheduleWords({ kind: 'at', at: 'garbage' }), 'once at garbage', 'a time that is none is shown as written');
});

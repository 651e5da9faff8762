'use strict';
// The module over a scripted platform that can answer from its own thread, as the system service does.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { spawnSync } = require('node:child_process');

const hushpane = require(process.env.HUSHPANE_SCRIPTED_MODULE);

const AUTH_DOMAIN = 'com.apple.LocalAuthentication';

function script(setup) {
  hushpane.script(JSON.stringify(setup));
}

function seen() {
  return JSON.parse(hushpane.seen());
}

function handle(pointer) {
  const buffer = Buffer.alloc(8);
  if (os.endianness() === 'LE') buffer.writeBigUInt64LE(BigInt(pointer));
  else buffer.writeBigUInt64BE(BigInt(pointer));
  return buffer;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts a request and resolves with every callback seen until well after the first one.
async function authenticate(reason) {
  const calls = [];
  let returned = false;
  let firstCall;
  const first = new Promise((resolve) => { firstCall = resolve; });
  const result = hushpane.authenticateOwner(reason, function (...received) {
    calls.push({ received, self: this, afterReturn: returned });
    firstCall();
  });
  returned = true;
  assert.equal(result, 'started');
  await first;
  await pause(40);
  return calls;
}

async function outcomeOf(reason) {
  const calls = await authenticate(reason);
  assert.equal(calls.length, 1, `one callback, got ${JSON.stringify(calls)}`);
  assert.equal(calls[0].self, undefined);
  assert.equal(calls[0].afterReturn, true);
  assert.equal(calls[0].received.length, 1);
  return calls[0].received[0];
}

test('preventActivation finds the window by its content view', () => {
  script({ windows: [{ view: 0x7f00a000, responds: true }, { view: 0x7f00b000, responds: false }] });
  assert.equal(hushpane.preventActivation(handle(0x7f00a000)), 'applied');
  assert.equal(hushpane.preventActivation(handle(0x7f00b000)), 'unsupported');
  assert.equal(hushpane.preventActivation(handle(0x7f00c000)), 'no-window');
  assert.equal(hushpane.preventActivation(handle(0)), 'no-window');
  assert.equal(hushpane.preventActivation(handle(0x7f00a000).subarray(0, 4)), 'no-window');
  assert.deepEqual(seen().activated, [0x7f00a000]);
});

test('ownerAuthAvailable reports the policy answer', () => {
  script({ available: true });
  assert.equal(hushpane.ownerAuthAvailable(), true);
  script({ available: false });
  assert.equal(hushpane.ownerAuthAvailable('ignored'), false);
});

test('a policy that cannot be evaluated answers unavailable without asking', async () => {
  script({ available: false, reply: { success: true } });
  assert.equal(await outcomeOf('Unlock settings'), 'unavailable');
  assert.equal(seen().evaluations, 0);
});

test('replies map to outcomes, from the caller and from another thread', async () => {
  const replies = [
    [{ success: true }, 'ok'],
    [{ success: true, domain: 'elsewhere', code: -2 }, 'ok'],
    [{ domain: AUTH_DOMAIN, code: -9 }, 'cancelled'],
    [{ domain: AUTH_DOMAIN, code: -8 }, 'failed'],
    [{ domain: AUTH_DOMAIN, code: -7 }, 'failed'],
    [{ domain: AUTH_DOMAIN, code: -6 }, 'failed'],
    [{ domain: AUTH_DOMAIN, code: -5 }, 'unavailable'],
    [{ domain: AUTH_DOMAIN, code: -4 }, 'cancelled'],
    [{ domain: AUTH_DOMAIN, code: -3 }, 'failed'],
    [{ domain: AUTH_DOMAIN, code: -2 }, 'cancelled'],
    [{ domain: AUTH_DOMAIN, code: -1 }, 'failed'],
    [{ domain: AUTH_DOMAIN, code: -10 }, 'failed'],
    [{ domain: AUTH_DOMAIN, code: 2 }, 'failed'],
    [{ domain: 'NSCocoaErrorDomain', code: -2 }, 'failed'],
  ];
  for (const from of ['caller', 'thread']) {
    for (const [reply, expected] of replies) {
      script({ available: true, reply, from, delay_ms: from === 'thread' ? 5 : 0 });
      const label = `${from} ${JSON.stringify(reply)}`;
      assert.equal(await outcomeOf('Unlock settings'), expected, label);
      assert.equal(seen().off_thread_replies, from === 'thread' ? 1 : 0, label);
    }
  }
});

test('a second reply is not delivered', async () => {
  for (const from of ['caller', 'thread']) {
    script({ available: true, reply: { domain: AUTH_DOMAIN, code: -2 }, from, replies: 2 });
    assert.equal(await outcomeOf('Unlock settings'), 'cancelled', from);
  }
});

test('a request the platform drops unanswered still ends once, as failed', async () => {
  for (const from of ['caller', 'thread']) {
    script({ available: true, reply: { success: true }, from, replies: 0 });
    assert.equal(await outcomeOf('Unlock settings'), 'failed', from);
  }
});

test('many requests answered from other threads each call back once', async () => {
  script({ available: true, reply: { success: true }, from: 'thread', delay_ms: 2 });
  const outcomes = await Promise.all(Array.from({ length: 20 }, (_, i) => outcomeOf(`request ${i}`)));
  assert.deepEqual(outcomes, Array(20).fill('ok'));
  assert.equal(seen().off_thread_replies, 20);
});

test('the prompt keeps at most 511 bytes and never cuts a character', async () => {
  const family = '\u{1F469}\u200D\u{1F469}\u200D\u{1F467}';  // 18 bytes, one character
  const cases = [
    ['short text', 'Unlock settings', 'Unlock settings'],
    ['exactly the budget', 'a'.repeat(511), 'a'.repeat(511)],
    ['one byte over', 'a'.repeat(512), 'a'.repeat(511)],
    ['two-byte letters', '\u00e9'.repeat(300), '\u00e9'.repeat(255)],
    ['surrogate pairs', '\u{1F600}'.repeat(200), '\u{1F600}'.repeat(127)],
    ['letter and combining accent', 'e\u0301'.repeat(300), 'e\u0301'.repeat(170)],
    ['flags', '\u{1F1F3}\u{1F1F4}'.repeat(100), '\u{1F1F3}\u{1F1F4}'.repeat(63)],
    ['joined emoji', family.repeat(40), family.repeat(28)],
    ['the last fitting byte starts a character', 'a'.repeat(510) + 'e\u0301' + 'z'.repeat(100), 'a'.repeat(510)],
    ['a four-byte character ends the budget', 'a'.repeat(507) + '\u{1F600}' + 'z'.repeat(1000),
      'a'.repeat(507) + '\u{1F600}'],
    ['a four-byte modifier just past the budget joins the last letter', 'a'.repeat(511) + '\u{1F3FB}' + 'z'.repeat(100),
      'a'.repeat(510)],
    ['one character longer than the budget', 'a' + '\u0301'.repeat(400), 'a' + '\u0301'.repeat(255)],
    ['a lone surrogate', '\ud800b', '\ufffdb'],
  ];
  const strict = new TextDecoder('utf-8', { fatal: true });
  for (const [name, reason, expected] of cases) {
    script({ available: true, reply: { success: true } });
    assert.equal(await outcomeOf(reason), 'ok', name);
    const bytes = Buffer.from(seen().reasons[0]);
    assert.ok(bytes.length <= 511, name);
    assert.equal(strict.decode(bytes), expected, name);
  }
});

test("an exception thrown by the shell's callback reaches the shell's uncaughtException handler", () => {
  for (const from of ['caller', 'thread']) {
    const shell = `
      const hushpane = require(process.env.HUSHPANE_SCRIPTED_MODULE);
      hushpane.script(JSON.stringify({ available: true, reply: { success: true }, from: '${from}' }));
      process.on('uncaughtException', (error) => {
        console.log('caught: ' + error.message);
        process.exitCode = 0;
      });
      process.exitCode = 3;
      hushpane.authenticateOwner('Unlock settings', (outcome) => { throw new Error('shell bug after ' + outcome); });
    `;
    const child = spawnSync(process.execPath, ['-e', shell], { encoding: 'utf8', timeout: 20000 });
    assert.equal(child.stdout, 'caught: shell bug after ok\n', from);
    assert.equal(child.stderr, '', from);
    assert.equal(child.status, 0, from);
  }
});

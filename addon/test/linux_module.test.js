'use strict';
// The shipped module on Linux: no window can be found and owner authentication is never available.
const test = require('node:test');
const assert = require('node:assert/strict');

const hushpane = require(process.env.HUSHPANE_MODULE);

// Calls authenticateOwner and records every callback with its receiver and whether it came after the return.
function authenticate(...args) {
  const calls = [];
  let returned = false;
  let firstCall;
  const first = new Promise((resolve) => { firstCall = resolve; });
  const callback = typeof args[1] === 'function' ? args[1] : null;
  if (callback) {
    args[1] = function (...received) {
      calls.push({ received, self: this, afterReturn: returned });
      firstCall();
    };
  }
  const result = hushpane.authenticateOwner(...args);
  returned = true;
  return { result, calls, first };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('exports exactly the three functions', () => {
  assert.deepEqual(Object.keys(hushpane).sort(), ['authenticateOwner', 'ownerAuthAvailable', 'preventActivation']);
});

test('preventActivation answers no-window for every argument', () => {
  const cases = [
    ['no argument', []],
    ['a string', ['0123456']],
    ['a 4-byte buffer', [Buffer.alloc(4, 1)]],
    ['a 9-byte buffer', [Buffer.alloc(9, 1)]],
    ['8 zero bytes', [Buffer.alloc(8)]],
    ['a handle of no window', [Buffer.from([0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x00, 0x00])]],
    ['a plain object', [{ length: 8 }]],
    ['null', [null]],
  ];
  for (const [name, args] of cases) {
    assert.equal(hushpane.preventActivation(...args), 'no-window', name);
  }
});

test('ownerAuthAvailable is false and ignores its arguments', () => {
  assert.equal(hushpane.ownerAuthAvailable(), false);
  assert.equal(hushpane.ownerAuthAvailable('x', 1, {}), false);
});

test('authenticateOwner refuses bad arguments and never calls back', async () => {
  const callback = () => {};
  const cases = [
    ['no arguments', []],
    ['a reason without callback', ['Unlock settings']],
    ['an empty reason', ['', callback]],
    ['a reason that is not a string', [42, callback]],
    ['a null reason', [null, callback]],
    ['a callback that is not a function', ['Unlock settings', 'callback']],
    ['an object as callback', ['Unlock settings', {}]],
  ];
  const runs = cases.map(([name, args]) => [name, authenticate(...args)]);
  for (const [name, run] of runs) assert.equal(run.result, 'failed', name);
  await pause(50);
  for (const [name, run] of runs) assert.deepEqual(run.calls, [], name);
});

test('authenticateOwner answers unavailable once, later, with this undefined', async () => {
  const run = authenticate('Unlock settings', () => {});
  assert.equal(run.result, 'started');
  await run.first;
  await pause(30);
  assert.equal(run.calls.length, 1);
  const [call] = run.calls;
  assert.deepEqual(call.received, ['unavailable']);
  assert.equal(call.self, undefined);
  assert.equal(call.afterReturn, true);
});

test('overlapping requests each get their own single answer', async () => {
  const runs = Array.from({ length: 5 }, (_, i) => authenticate(`request ${i}`, () => {}));
  await Promise.all(runs.map((run) => run.first));
  await pause(30);
  for (const run of runs) {
    assert.equal(run.result, 'started');
    assert.deepEqual(run.calls.map((c) => c.received), [['unavailable']]);
  }
});

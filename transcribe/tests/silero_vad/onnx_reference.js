// Per-frame speech probabilities of a published silero ONNX file under onnxruntime, with
// the state and the 64-sample context carried from frame to frame.
//   node onnx_reference.js MODEL.onnx AUDIO.f32 PROBS.f32 [--threads N] [--repeat R]
// With --repeat R it also prints "frames_per_second <value>" of the fastest of R timed runs.
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

const FRAME = 512;
const CONTEXT = 64;

async function main() {
  const [modelPath, audioPath, outPath, ...rest] = process.argv.slice(2);
  const opt = (name, def) => {
    const i = rest.indexOf(name);
    return i >= 0 ? Number(rest[i + 1]) : def;
  };
  const threads = opt('--threads', 1);
  const repeat = opt('--repeat', 0);
  const session = await ort.InferenceSession.create(modelPath, {
    intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential',
  });
  const buf = fs.readFileSync(audioPath);
  const audio = new Float32Array(buf.buffer, buf.byteOffset, buf.byteLength / 4);
  const nFrames = Math.floor(audio.length / FRAME);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);

  async function run() {
    let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
    let context = new Float32Array(CONTEXT);
    const probs = new Float32Array(nFrames);
    for (let f = 0; f < nFrames; f++) {
      const input = new Float32Array(CONTEXT + FRAME);
      input.set(context, 0);
      input.set(audio.subarray(f * FRAME, (f + 1) * FRAME), CONTEXT);
      const out = await session.run({ input: new ort.Tensor('float32', input, [1, CONTEXT + FRAME]), state, sr });
      probs[f] = out.output.data[0];
      state = out.stateN;
      context = input.slice(input.length - CONTEXT);
    }
    return probs;
  }

  const probs = await run();
  fs.writeFileSync(outPath, Buffer.from(probs.buffer));
  if (repeat > 0) {
    let best = Infinity;
    for (let r = 0; r < repeat; r++) {
      const t0 = process.hrtime.bigint();
      await run();
      best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
    }
    console.log(`frames_per_second ${(nFrames / best).toFixed(1)}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

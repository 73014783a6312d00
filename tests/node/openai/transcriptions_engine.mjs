// The official openai client's audio.transcriptions.create against
// Brindell's local API on a real speech engine:
//   node transcriptions_engine.mjs <base URL> <model> <WAV file>
// Uploads the clip whole and as a stream of events; a model with random
// weights says nonsense, so any text counts. Exits non-zero on the first
// failed check.
import fs from "node:fs";
import OpenAI, { toFile } from "openai";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model, wavPath] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("modelStart") });

const wav = fs.readFileSync(wavPath);
const file = () => toFile(wav, "hello.wav", { type: "audio/wav" });

const whole = await client.audio.transcriptions.create({ file: await file(), model });
check(typeof whole.text === "string" && whole.text.trim().length > 0, "a whole answer has text", whole);

const stream = await client.audio.transcriptions.create({ file: await file(), model, stream: true });
const events = [];
for await (const event of stream) events.push(event);
const done = events.at(-1);
check(done?.type === "transcript.text.done" && typeof done.text === "string" && done.text.trim().length > 0,
  "a streamed answer ends with the done event and its text", events);
const deltas = events.slice(0, -1);
check(deltas.length > 0 && deltas.every((e) => e.type === "transcript.text.delta"), "the text comes as deltas first", events);
check(deltas.map((e) => e.delta).join("") === done.text, "the deltas add up to the text", events);
console.log("all checks passed");

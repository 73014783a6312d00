// The official openai client's audio.transcriptions.create against
// Brindell's local API:
//   node transcriptions.mjs <base URL> <model> <expected text>
// Uploads a small WAV file and asks for JSON, plain text, verbose JSON and a
// stream of events, then for a model that does not exist. Exits non-zero on
// the first failed check.
import OpenAI, { toFile } from "openai";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model, expected] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("engineAnswer") });

// 0.1 s of silence, 16 kHz mono 16-bit.
function wav() {
  const samples = 1600;
  const b = Buffer.alloc(44 + samples * 2);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(samples * 2, 40);
  return b;
}
const file = () => toFile(wav(), "hello.wav", { type: "audio/wav" });

const json = await client.audio.transcriptions.create({ file: await file(), model });
check(json.text === expected, "a JSON answer carries the text", json);

const text = await client.audio.transcriptions.create({ file: await file(), model, response_format: "text" });
check(typeof text === "string" && text.trim() === expected, "a text answer is the text", text);

const verbose = await client.audio.transcriptions.create({
  file: await file(),
  model,
  response_format: "verbose_json",
  language: "en",
});
check(verbose.task === "transcribe" && verbose.text === expected, "a verbose answer is a transcription", verbose);
check(typeof verbose.duration === "number" && verbose.language === "en", "a verbose answer has duration and language", verbose);

const stream = await client.audio.transcriptions.create({ file: await file(), model, stream: true });
const events = [];
for await (const event of stream) events.push(event);
check(
  events.length === 2 &&
    events[0].type === "transcript.text.delta" &&
    events[0].delta === expected &&
    events[1].type === "transcript.text.done" &&
    events[1].text === expected,
  "a streamed answer is one delta and the done event",
  events,
);

try {
  await client.audio.transcriptions.create({ file: await file(), model: "no-such-model" });
  check(false, "an unknown model is refused");
} catch (err) {
  check(err instanceof OpenAI.APIError && err.status === 404 && err.code === "model_not_found", "an unknown model is refused with 404", {
    status: err.status,
    code: err.code,
    message: err.message,
  });
}

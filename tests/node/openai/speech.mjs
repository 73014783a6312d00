// The official openai client's audio.speech.create against Brindell's local API:
//   node speech.mjs <base URL> <model> <base64 of the WAV the runtime answers>
// Asks for WAV (the runtime's bytes, copied) and for the default MP3
// (converted), then for a format and a model that do not exist. Exits
// non-zero on the first failed check.
import OpenAI from "openai";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model, wavBase64] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("engineAnswer") });
const wav = Buffer.from(wavBase64, "base64");

const asWAV = await client.audio.speech.create({ model, voice: "alloy", input: "hello", response_format: "wav" });
check(asWAV.headers.get("content-type") === "audio/wav", "a WAV answer says audio/wav", asWAV.headers.get("content-type"));
const wavBytes = Buffer.from(await asWAV.arrayBuffer());
check(wavBytes.equals(wav), "a WAV answer is the runtime's audio unchanged", wavBytes.length);

const asMP3 = await client.audio.speech.create({ model, voice: "alloy", input: "hello" });
check(asMP3.headers.get("content-type") === "audio/mpeg", "the default answer says audio/mpeg", asMP3.headers.get("content-type"));
const mp3 = Buffer.from(await asMP3.arrayBuffer());
// An ID3 tag or an MPEG audio frame header.
const looksMP3 = mp3.length > 100 && (mp3.subarray(0, 3).toString() === "ID3" || (mp3[0] === 0xff && (mp3[1] & 0xe0) === 0xe0));
check(looksMP3, "the default answer is MP3", mp3.subarray(0, 4).toString("hex"));

async function refused(params, status, code, what) {
  try {
    await client.audio.speech.create(params);
    check(false, what);
  } catch (err) {
    check(err instanceof OpenAI.APIError && err.status === status && err.code === code, what, {
      status: err.status,
      code: err.code,
      message: err.message,
    });
  }
}
await refused({ model, voice: "alloy", input: "hello", response_format: "ogg" }, 400, "unsupported_response_format",
  "an unknown format is refused with 400");
await refused({ model: "no-such-model", voice: "alloy", input: "hello" }, 404, "model_not_found",
  "an unknown model is refused with 404");

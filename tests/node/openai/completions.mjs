// The official openai client's text completions against Brindell's local API:
//   node completions.mjs <base URL> <model> <fake|real>
// Completes a prompt whole and streamed, and sees an unknown model and a
// body that is no JSON refused in the API's error shape. Exits non-zero on
// the first failed check.
import OpenAI from "openai";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model, mode] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("modelStart") });

const asked = { model, prompt: "Once upon a time", max_tokens: 8, temperature: 0, seed: 1 };

const whole = await client.completions.create(asked);
const text = whole.choices?.[0]?.text;
check(typeof text === "string" && text.length > 0, "a whole completion has text", whole);
check(whole.object === "text_completion", "and is a text completion", whole.object);
check(whole.usage && whole.usage.prompt_tokens > 0 && whole.usage.completion_tokens > 0,
  "a whole completion counts its tokens", whole.usage);
check(typeof whole.choices[0].finish_reason === "string", "a whole completion says why it finished", whole.choices[0]);

const stream = await client.completions.create({ ...asked, stream: true });
let streamed = "";
let finish = null;
let chunks = 0;
for await (const chunk of stream) {
  chunks++;
  streamed += chunk.choices?.[0]?.text ?? "";
  finish = chunk.choices?.[0]?.finish_reason ?? finish;
}
check(chunks > 1 && streamed.length > 0, "a streamed completion arrives in pieces", { chunks, streamed });
check(finish !== null, "a streamed completion says why it finished", finish);
if (mode === "fake") check(streamed === text, "streamed and whole completions agree", { streamed, text });

try {
  await client.completions.create({ ...asked, model: "no-such-model" });
  check(false, "an unknown model is refused");
} catch (err) {
  check(err instanceof OpenAI.NotFoundError, "an unknown model raises the client's not-found error", String(err));
  check(err.message.includes("Model not found: no-such-model"), "with the API's message", err.message);
  check(err.code === "model_not_found", "and its code", err.code);
}

// What the client never sends, another program may: a body that is no JSON.
const raw = await fetch(`${baseURL}/v1/completions`, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: "{not json",
});
const refused = await raw.json();
check(raw.status === 400 && refused.error?.type === "invalid_request_error", "a body that is no JSON is a 400", refused);
console.log("all checks passed");

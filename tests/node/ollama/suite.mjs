// The official ollama client against Brindell's Ollama-compatible routes:
//   node suite.mjs <base URL> <chat model> <embedding model> <fake|real>
// Lists and shows the models, chats and generates whole and streamed, and
// embeds. Exits non-zero on the first failed check.
import { Ollama } from "ollama";

const [host, model, embedModel, mode] = process.argv.slice(2);
const ollama = new Ollama({ host });

function check(ok, what, got) {
  if (!ok) {
    console.error(`FAIL: ${what}${got === undefined ? "" : `: ${JSON.stringify(got)}`}`);
    process.exit(1);
  }
  console.log(`ok: ${what}`);
}

const options = { num_predict: 8, temperature: 0, seed: 1, num_ctx: 8192 };

const list = await ollama.list();
const names = list.models.map((m) => m.name);
check(names.includes(model) && names.includes(embedModel), "the list names both models", names);
const listed = list.models.find((m) => m.name === model);
check(listed.model === model && typeof listed.digest === "string", "a listed model names itself", listed);
check(!Number.isNaN(Date.parse(listed.modified_at)), "with a time", listed.modified_at);
check(listed.details.format === "gguf", "and its format", listed.details);

const shown = await ollama.show({ model });
check(Array.isArray(shown.capabilities) && shown.capabilities.includes("completion"), "show gives a chat model's capabilities", shown.capabilities);
check(typeof shown.model_info === "object" && "general.architecture" in shown.model_info, "and its model info", shown.model_info);
const shownEmbed = await ollama.show({ model: embedModel });
check(shownEmbed.capabilities.join() === "embedding", "an embedding model shows as one", shownEmbed.capabilities);
try {
  await ollama.show({ model: "no-such-model" });
  check(false, "an unknown model is not shown");
} catch (err) {
  check(err.status_code === 404 && err.message === "model not found: no-such-model", "an unknown model is a 404", String(err));
}

const whole = await ollama.chat({ model, messages: [{ role: "user", content: "Say hello." }], options });
check(whole.done === true && whole.done_reason === "stop", "a whole chat is done", whole);
check(whole.message.role === "assistant" && typeof whole.message.content === "string", "with the assistant's message", whole.message);
check(whole.message.content.length > 0, "which has text", whole.message);
check(whole.eval_count > 0 && whole.prompt_eval_count > 0, "and the token counts", whole);

let streamed = "";
let parts = 0;
let last;
for await (const part of await ollama.chat({
  model,
  messages: [{ role: "user", content: "Say hello." }],
  options,
  stream: true,
})) {
  parts++;
  streamed += part.message.content;
  last = part;
}
check(parts > 1 && streamed.length > 0, "a streamed chat arrives in pieces", { parts, streamed });
check(last.done === true && last.done_reason === "stop" && last.message.content === "", "and ends with the done chunk", last);
if (mode === "fake") check(streamed === whole.message.content, "streamed and whole chats agree", { streamed, whole: whole.message.content });

const generated = await ollama.generate({ model, prompt: "Say hello.", system: "Be brief.", options });
check(generated.done === true && typeof generated.response === "string" && generated.response.length > 0, "a whole generate has text", generated);
let pieces = "";
for await (const part of await ollama.generate({ model, prompt: "Say hello.", options, stream: true })) pieces += part.response;
check(pieces.length > 0, "a streamed generate has text", pieces);

const embedded = await ollama.embed({ model: embedModel, input: ["hello world", "another"] });
check(embedded.model === embedModel && embedded.embeddings.length === 2, "embed gives a vector per input", embedded.embeddings.length);
check(embedded.embeddings.every((v) => v.length > 0 && v.every((x) => typeof x === "number")), "of numbers");
check(embedded.prompt_eval_count > 0, "and counts the input", embedded.prompt_eval_count);
const single = await ollama.embed({ model: embedModel, input: "hello world" });
check(single.embeddings.length === 1 && single.embeddings[0].length === embedded.embeddings[0].length, "one text gives one vector");

const running = await ollama.ps();
check(running.models.some((m) => m.name === model), "ps lists the running chat model", running.models.map((m) => m.name));
console.log("all checks passed");

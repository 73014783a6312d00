// The official ollama client against Brindell's Ollama-compatible routes:
//   node suite.mjs <base URL> <chat model> <embedding model> <fake|real>
// Lists and shows the models, chats and generates whole and streamed, calls
// a tool whole and streamed and sends its result back, embeds, and meets a
// route that is not offered, a wrong method and, over the fake engine, a
// stream the engine breaks off. Exits non-zero on the first failed check.
// The fake engine calls the first tool it is given, with {"city": "Paris"},
// and fails mid-answer when told to "Break off".
import { Ollama } from "ollama";
import { check } from "../check.mjs";

const [host, model, embedModel, mode] = process.argv.slice(2);
const ollama = new Ollama({ host });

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

// The fake engine's reply is longer than num_predict: the limit ends it.
const endedBy = mode === "fake" ? ["length"] : ["stop", "length"];
const whole = await ollama.chat({ model, messages: [{ role: "user", content: "Say hello." }], options });
check(whole.done === true && endedBy.includes(whole.done_reason), "a whole chat is done, and says why", whole);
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
check(last.done === true && last.done_reason === whole.done_reason && last.message.content === "", "and ends with the done chunk", last);
check(last.eval_count > 0 && last.prompt_eval_count === whole.prompt_eval_count && last.total_duration > 0,
  "which counts the answer as a whole one does", last);
if (mode === "fake") check(streamed === whole.message.content, "streamed and whole chats agree", { streamed, whole: whole.message.content });

const running_shown = await ollama.show({ model });
check(running_shown.model_info.context_length > 0, "a running model shows the context it runs at", running_shown.model_info);

const tools = [
  {
    type: "function",
    function: {
      name: "get_weather",
      description: "The weather in a city",
      parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
    },
  },
];
const ask = [{ role: "user", content: "What is the weather in Paris?" }];
const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
const called = await ollama.chat({ model, messages: ask, tools, options });
const wholeCalls = called.message.tool_calls ?? [];
check(wholeCalls.every((c) => isObject(c.function.arguments)), "a whole tool call's arguments are an object", wholeCalls);
let streamedCalls = [];
let lastCalled;
for await (const part of await ollama.chat({ model, messages: ask, tools, options, stream: true })) {
  streamedCalls = streamedCalls.concat(part.message.tool_calls ?? []);
  lastCalled = part;
}
check(streamedCalls.every((c) => isObject(c.function.arguments)), "a streamed tool call's arguments are an object", streamedCalls);
check(lastCalled.done === true, "a streamed tool call ends with the done chunk", lastCalled);
if (mode === "fake") {
  check(wholeCalls.length === 1 && wholeCalls[0].function.name === "get_weather", "the engine's tool call comes whole", called.message);
  check(wholeCalls[0].function.arguments.city === "Paris", "with its arguments", wholeCalls[0].function);
  check(streamedCalls.length === 1 && JSON.stringify(streamedCalls) === JSON.stringify(wholeCalls), "and streamed, once", streamedCalls);
}
// The loop's next turn: the call and its result go back as the client keeps them.
const call = { function: { name: "get_weather", arguments: { city: "Paris" } } };
const answered = await ollama.chat({
  model,
  messages: [...ask, { role: "assistant", content: "", tool_calls: [call] }, { role: "tool", content: "Sunny, 21 C.", tool_name: "get_weather" }],
  options,
});
check(answered.done === true && typeof answered.message.content === "string", "a tool's result is taken back", answered);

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

try {
  await ollama.pull({ model: "qwen3:8b" });
  check(false, "a pull is not offered");
} catch (err) {
  check(err.status_code === 404 && /installed from the Brindell panel/.test(err.message) && /skill models/.test(err.message), "a pull says where models are installed", String(err));
}

for (const [method, path] of [["DELETE", "/api/tags"], ["GET", "/api/chat"], ["GET", "/api/nothing"]]) {
  const r = await fetch(`${host}${path}`, { method });
  const body = await r.json();
  check(r.status === (path === "/api/nothing" ? 404 : 405) && typeof body.error === "string", `${method} ${path} answers in Ollama's shape`,
    { status: r.status, body });
}

if (mode === "fake") {
  // An engine that fails mid-answer: the client raises, it is not handed a cut answer as whole.
  for (const [name, run] of [
    ["chat", () => ollama.chat({ model, messages: [{ role: "user", content: "Break off, please." }], stream: true })],
    ["generate", () => ollama.generate({ model, prompt: "Break off, please.", stream: true })],
  ]) {
    let got = "";
    try {
      for await (const part of await run()) {
        check(!part.done, `a broken ${name} stream has no done chunk`, part);
        got += name === "chat" ? part.message.content : part.response;
      }
      check(false, `a broken ${name} stream raises`, got);
    } catch (err) {
      check(err instanceof Error && err.message.includes("the fake engine ran out of memory"), `a broken ${name} stream raises the engine's error`, String(err));
      check(got.length > 0, "after what came before it", got);
    }
  }
}

const running = await ollama.ps();
check(running.models.some((m) => m.name === model), "ps lists the running chat model", running.models.map((m) => m.name));
console.log("all checks passed");

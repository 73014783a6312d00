// The official openai client against Brindell's local API:
//   node chat.mjs <base URL> <model> <fake|real>
// Lists models, chats whole and streamed, makes a tool call round trip and
// asks for a model that does not exist. Exits non-zero on the first failed check.
import OpenAI from "openai";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model, mode] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("modelStart") });

const tools = [
  {
    type: "function",
    function: {
      name: "get_weather",
      description: "The weather in a city",
      // No "type": the API fills it in for the engine.
      parameters: { properties: { city: { description: "the city" } }, required: ["city"] },
    },
  },
];

const models = await client.models.list();
check(models.data.some((m) => m.id === model), `the model list names ${model}`, models.data.map((m) => m.id));

const whole = await client.chat.completions.create({
  model,
  messages: [{ role: "user", content: "Say hello." }],
  max_tokens: 16,
  temperature: 0,
  seed: 1,
});
const text = whole.choices[0]?.message?.content;
check(typeof text === "string" && text.length > 0, "a whole answer has text", whole);
check(whole.usage && whole.usage.completion_tokens > 0, "a whole answer counts its tokens", whole.usage);
check(whole.model === model, "a whole answer names the model asked for", whole.model);

const stream = await client.chat.completions.create({
  model,
  messages: [{ role: "user", content: "Say hello." }],
  max_tokens: 16,
  temperature: 0,
  seed: 1,
  stream: true,
  stream_options: { include_usage: true },
});
let streamed = "";
let finish = null;
let chunks = 0;
const streamedModels = new Set();
for await (const chunk of stream) {
  chunks++;
  streamedModels.add(chunk.model);
  streamed += chunk.choices[0]?.delta?.content ?? "";
  finish = chunk.choices[0]?.finish_reason ?? finish;
}
check(chunks > 1 && streamed.length > 0, "a streamed answer arrives in pieces", { chunks, streamed });
check(finish !== null, "a streamed answer says why it finished", finish);
check(streamedModels.size === 1 && streamedModels.has(model), "every chunk names the model asked for", [...streamedModels]);
if (mode === "fake") check(streamed === text, "streamed and whole answers agree", { streamed, text });

// Tool call round trip: the model's call (the fake engine always makes one
// when tools are offered; the tiny real model is handed one in the history)
// goes back with its result.
let call;
if (mode === "fake") {
  const asked = await client.chat.completions.create({
    model,
    messages: [{ role: "user", content: "Weather in Paris?" }],
    tools,
  });
  call = asked.choices[0]?.message?.tool_calls?.[0];
  check(asked.choices[0]?.finish_reason === "tool_calls", "the model asks for a tool", asked.choices[0]);
  check(call?.function?.name === "get_weather", "the call names the tool", call);
  check(typeof JSON.parse(call.function.arguments) === "object", "the call's arguments are JSON", call);
} else {
  call = { id: "call_1", type: "function", function: { name: "get_weather", arguments: '{"city":"Paris"}' } };
}
const answered = await client.chat.completions.create({
  model,
  messages: [
    { role: "user", content: "Weather in Paris?" },
    { role: "assistant", content: null, tool_calls: [call] },
    { role: "tool", tool_call_id: call.id, content: '{"weather":"sunny"}' },
  ],
  tools,
  tool_choice: "none",
  max_tokens: 16,
  temperature: 0,
  seed: 1,
});
const final = answered.choices[0]?.message?.content;
check(typeof final === "string" && final.length > 0, "the tool result comes back as an answer", answered.choices[0]);

try {
  await client.chat.completions.create({ model: "no-such-model", messages: [{ role: "user", content: "hi" }] });
  check(false, "an unknown model is refused");
} catch (err) {
  check(err instanceof OpenAI.APIError, "an unknown model raises the client's API error", String(err));
  check(err.status === 404, "with the API's status", err.status);
  check(err.message.includes("Model not found: no-such-model"), "and its message", err.message);
  check(err.code === "model_not_found", "and its code", err.code);
}
console.log("all checks passed");

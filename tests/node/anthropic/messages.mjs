// The official Anthropic client against Brindell's Messages adapter:
//   node messages.mjs <server URL> <model> <fake|real>
// The client is used as it comes: it appends "/v1/messages" to its base URL,
// which is "<server URL>/v1/anthropic" for the full run and the server URL
// itself for a short one. Asks for a whole message, a streamed one (raw
// events and the client's own accumulator, both counting their tokens), one
// that offers a tool, one for a model that does not exist, a token count,
// which is not offered, and over the fake engine one that the engine breaks
// off (asked to "Break off"). Exits non-zero on the first failed check.
import Anthropic from "@anthropic-ai/sdk";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [serverURL, model, mode] = process.argv.slice(2);

const options = { apiKey: "unused", maxRetries: 0, timeout: deadline("modelStart") };
const client = new Anthropic({ ...options, baseURL: `${serverURL}/v1/anthropic` });
const atRoot = new Anthropic({ ...options, baseURL: serverURL });

const ask = { model, max_tokens: 16, temperature: 0, messages: [{ role: "user", content: "Say hello." }] };

const whole = await client.messages.create(ask);
check(whole.type === "message" && whole.role === "assistant", "a whole answer is an assistant message", whole);
check(whole.id.startsWith("msg"), "its id is a message id", whole.id);
check(whole.model === model, "it names the model asked for", whole.model);
check(whole.content.length === 1 && whole.content[0].type === "text", "it has one text block", whole.content);
const text = whole.content[0].text;
check(typeof text === "string" && text.length > 0, "the block has text", whole.content);
check(["end_turn", "max_tokens"].includes(whole.stop_reason), "it says why it stopped", whole.stop_reason);
check(whole.usage.input_tokens > 0 && whole.usage.output_tokens > 0, "it counts its tokens", whole.usage);

const raw = await client.messages.create({ ...ask, stream: true });
const types = [];
let streamed = "";
let startedModel;
let finalUsage;
for await (const event of raw) {
  types.push(event.type);
  if (event.type === "message_start") startedModel = event.message.model;
  if (event.type === "content_block_delta" && event.delta.type === "text_delta") streamed += event.delta.text;
  if (event.type === "message_delta") finalUsage = event.usage;
}
const head = ["message_start", "content_block_start"];
const tail = ["content_block_stop", "message_delta", "message_stop"];
const middle = types.slice(head.length, types.length - tail.length);
check(
  JSON.stringify(types.slice(0, head.length)) === JSON.stringify(head) &&
    JSON.stringify(types.slice(-tail.length)) === JSON.stringify(tail) &&
    middle.length > 0 &&
    middle.every((t) => t === "content_block_delta"),
  "a streamed answer comes in the protocol's event order",
  types,
);
check(streamed.length > 0, "the streamed deltas carry text", streamed);
check(startedModel === model, "the stream's message_start names the model asked for", startedModel);
if (mode === "fake") check(streamed === text, "streamed and whole answers agree", { streamed, text });
check(finalUsage?.input_tokens > 0 && finalUsage?.output_tokens > 0, "the stream's message_delta counts its tokens", finalUsage);

const final = await client.messages.stream(ask).finalMessage();
check(final.content[0]?.type === "text" && final.content[0].text === streamed, "the client's accumulator gets the same text", final);
check(["end_turn", "max_tokens"].includes(final.stop_reason), "the accumulated message says why it stopped", final.stop_reason);
check(final.usage.input_tokens === whole.usage.input_tokens && final.usage.output_tokens > 0,
  "and counts the prompt as the whole answer does", { streamed: final.usage, whole: whole.usage });

const tools = [
  {
    name: "get_weather",
    description: "The weather in a city",
    input_schema: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
  },
];
const withTool = await client.messages.create({
  ...ask,
  messages: [{ role: "user", content: "What is the weather in Paris?" }],
  tools,
  tool_choice: { type: "auto" },
});
// Tools are not offered to the engine, so the answer is text (the fake
// engine would call the tool if it saw one).
check(withTool.content[0]?.type === "text", "a request with a tool is answered with text", withTool.content);
if (mode === "fake") check(withTool.stop_reason === "end_turn", "and not with a tool call", withTool.stop_reason);

try {
  await client.messages.create({ ...ask, model: "no-such-model" });
  check(false, "an unknown model is refused");
} catch (err) {
  check(err instanceof Anthropic.NotFoundError, "an unknown model raises the client's not-found error", String(err));
  check(err.error?.type === "error" && err.error?.error?.type === "not_found_error", "in the Anthropic error shape", err.error);
  check(err.error.error.message.includes("no-such-model"), "naming the model", err.error);
}
for (const [name, c] of [["", client], [" at the server root", atRoot]]) {
  try {
    await c.messages.countTokens({ model, messages: ask.messages });
    check(false, `token counting${name} is refused`);
  } catch (err) {
    check(err instanceof Anthropic.NotFoundError && err.error?.error?.type === "not_found_error",
      `token counting${name} is the dialect's not-found error`, String(err));
    check(err.error.error.message.includes("not offered"), "saying it is not offered", err.error);
  }
}
const rootWhole = await atRoot.messages.create(ask);
check(rootWhole.type === "message" && rootWhole.content[0]?.type === "text", "the server root as base URL answers too", rootWhole);
if (mode === "fake") check(rootWhole.content[0].text === text, "with the same answer", rootWhole.content);
const rootFinal = await atRoot.messages.stream(ask).finalMessage();
check(rootFinal.content[0]?.type === "text" && rootFinal.content[0].text.length > 0, "and streams there as well", rootFinal);

if (mode === "fake") {
  // An engine that fails mid-answer: the client raises, raw or accumulated,
  // and is never handed the cut answer as a whole one.
  const broken = { ...ask, max_tokens: 64, messages: [{ role: "user", content: "Break off, please." }] };
  const seen = [];
  try {
    for await (const event of await client.messages.create({ ...broken, stream: true })) seen.push(event.type);
    check(false, "a broken stream raises", seen);
  } catch (err) {
    check(err instanceof Anthropic.APIError, "a broken stream raises the client's API error", String(err));
    check(err.error?.error?.type === "api_error" && err.error.error.message.includes("the fake engine ran out of memory"),
      "with the engine's message", err.error);
    check(err.error.usage?.output_tokens === 2, "counting what came before it", err.error);
    check(seen.includes("content_block_delta") && !seen.includes("message_stop"), "after the text that came", seen);
  }
  try {
    await client.messages.stream(broken).finalMessage();
    check(false, "a broken stream's message is not given");
  } catch (err) {
    check(err instanceof Anthropic.APIError, "the accumulator raises it too", String(err));
  }
}
console.log("all checks passed");

// The official openai client's Responses and Conversations APIs against Brindell:
//   node responses.mjs <base URL> <model> <fake|real>
// Answers whole, streamed and through the client's stream helper, then keeps
// a two-turn dialogue in a conversation and deletes it. Over the fake engine
// also parses a structured answer ("Reply in JSON" is answered with one) and
// meets answers the engine breaks off ("Break off"), on the Responses and
// the chat route. Exits non-zero on the first failed check.
import OpenAI from "openai";
import { deadline, scaled } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model, mode] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("modelStart") });

// Turns are appended to a conversation after the answer has gone out.
async function itemsOnceThereAre(id, n) {
  const until = Date.now() + scaled(20000);
  for (;;) {
    const conv = await client.conversations.retrieve(id);
    if (conv.items.length >= n || Date.now() > until) return conv.items;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const ask = { model, instructions: "Answer in a few words.", max_output_tokens: 16, temperature: 0 };

const whole = await client.responses.create({ ...ask, input: "Say hello.", metadata: { suite: "node" } });
check(whole.object === "response" && whole.status === "completed", "a whole answer is a completed response", whole);
check(whole.id.startsWith("resp_"), "with a response id", whole.id);
check(whole.model === model, "naming the model asked for", whole.model);
check(typeof whole.output_text === "string" && whole.output_text.length > 0, "the client finds its text", whole);
check(whole.usage && whole.usage.output_tokens > 0, "and its usage", whole.usage);
check(whole.metadata?.suite === "node", "and echoes the metadata", whole.metadata);

const stream = await client.responses.create({ ...ask, input: "Say hello.", stream: true });
const types = [];
let streamed = "";
for await (const event of stream) {
  types.push(event.type);
  if (event.type === "response.output_text.delta") streamed += event.delta;
}
check(types[0] === "response.created" && types[1] === "response.output_item.added", "a stream opens", types);
check(types.at(-2) === "response.output_item.done" && types.at(-1) === "response.completed", "and closes", types);
check(types.includes("response.output_text.done"), "after its text is done", types);
check(streamed.length > 0, "a streamed answer has text", streamed);
if (mode === "fake") check(streamed === whole.output_text, "streamed and whole answers agree", { streamed, whole: whole.output_text });

// The client's stream helper rebuilds the response from the events.
const helper = client.responses.stream({ ...ask, input: "Say hello.", metadata: { suite: "node" } });
let helped = "";
helper.on("response.output_text.delta", (event) => {
  helped += event.delta;
});
const final = await helper.finalResponse();
check(final.status === "completed" && final.id.startsWith("resp_"), "the stream helper gives the final response", final);
check(final.output_text.length > 0 && final.output_text === helped, "with the streamed text", { final: final.output_text, helped });
check(final.output[0]?.type === "message" && final.output[0].content.some((p) => p.type === "output_text"), "in a message item", final.output);
check(final.usage && final.usage.output_tokens > 0, "and its usage", final.usage);
check(final.metadata?.suite === "node", "and the metadata", final.metadata);
if (mode === "fake") check(final.output_text === whole.output_text, "helper and whole answers agree", { final: final.output_text, whole: whole.output_text });

const conv = await client.conversations.create({ metadata: { topic: "names" } });
check(conv.id.startsWith("conv_") && conv.object === "conversation", "a conversation is created", conv);
check(Array.isArray(conv.items) && conv.items.length === 0, "empty", conv.items);

const first = await client.responses.create({ ...ask, input: "My name is Ada.", conversation: { id: conv.id } });
check(first.output_text.length > 0, "a first turn in the conversation is answered", first);
let items = await itemsOnceThereAre(conv.id, 2);
check(items.length === 2, "the first turn is kept", items);
const second = await client.responses.create({ ...ask, input: "What is my name?", conversation: { id: conv.id } });
check(second.output_text.length > 0, "a second turn is answered", second);
items = await itemsOnceThereAre(conv.id, 4);
check(
  items.map((i) => i.role).join() === "user,assistant,user,assistant",
  "the conversation holds both turns in order",
  items,
);
check(items[0].content[0].type === "input_text" && items[0].content[0].text === "My name is Ada.", "as said", items[0]);
check(items[3].id === second.output[0].id, "the answers keep their ids", { item: items[3].id, output: second.output[0].id });
const answered = items[1].content.filter((p) => p.type === "output_text").map((p) => p.text).join("");
check(answered === first.output_text, "and their text", { answered, first: first.output_text });

const deleted = await client.conversations.delete(conv.id);
check(deleted.deleted === true && deleted.id === conv.id, "the conversation is deleted", deleted);
try {
  await client.conversations.retrieve(conv.id);
  check(false, "a deleted conversation is gone");
} catch (err) {
  check(err instanceof OpenAI.APIError && err.status === 404, "a deleted conversation is gone", String(err));
  check(err.code === "conversation_not_found", "with its code", err.code);
}
if (mode === "fake") {
  // The schema reaches the engine as the chat's response_format; the client
  // parses the answer by it.
  const parsed = await client.responses.parse({
    ...ask,
    input: "Reply in JSON: who wrote the first program?",
    text: {
      format: {
        type: "json_schema",
        name: "person",
        strict: true,
        schema: {
          type: "object",
          properties: { name: { type: "string" }, age: { type: "integer" } },
          required: ["name", "age"],
          additionalProperties: false,
        },
      },
    },
  });
  check(parsed.output_parsed?.name === "Ada" && parsed.output_parsed?.age === 36, "a structured answer is parsed", parsed);

  // An engine that fails mid-answer: the client raises its API error, and
  // the stream helper gives no response.
  const broken = { ...ask, max_output_tokens: 64, input: "Break off, please." };
  const seen = [];
  try {
    for await (const event of await client.responses.create({ ...broken, stream: true })) seen.push(event);
    check(false, "a broken stream raises", seen);
  } catch (err) {
    check(err instanceof OpenAI.APIError, "a broken stream raises the client's API error", String(err));
    check(String(err).includes("the fake engine ran out of memory"), "with the engine's message", String(err));
    const failed = seen.at(-1);
    check(failed?.type === "response.failed" && failed.response.status === "failed", "after the response failed", seen.map((e) => e.type));
    check(failed.response.usage?.output_tokens === 2, "counting what came before it", failed.response.usage);
    check(!seen.some((e) => e.type === "response.completed"), "never completed", seen.map((e) => e.type));
  }
  try {
    await client.responses.stream(broken).finalResponse();
    check(false, "a broken stream gives no response");
  } catch (err) {
    check(err instanceof OpenAI.APIError, "the stream helper raises it too", String(err));
  }
  // The chat route as ever: the engine's error reaches the client.
  try {
    const chunks = await client.chat.completions.create({
      model,
      messages: [{ role: "user", content: "Break off, please." }],
      max_tokens: 64,
      stream: true,
    });
    for await (const chunk of chunks) void chunk;
    check(false, "a broken chat stream raises");
  } catch (err) {
    check(err instanceof OpenAI.APIError && String(err).includes("the fake engine ran out of memory"),
      "a broken chat stream raises the client's API error", String(err));
  }
}
console.log("all checks passed");

// The AI SDK's OpenAI provider and LangChain's ChatOpenAI in their Responses
// modes against Brindell:
//   node frameworks.mjs <base URL> <model> <fake|real>
// generateText and generateObject (the provider's default is the Responses
// API), then a LangChain answer through useResponsesApi. Over the fake
// engine "Reply in JSON" is answered with one. Exits non-zero on the first
// failed check.
import { createOpenAI } from "@ai-sdk/openai";
import { generateObject, generateText } from "ai";
import { ChatOpenAI } from "@langchain/openai";
import { z } from "zod";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model, mode] = process.argv.slice(2);
const timeout = deadline("modelStart");

const provider = createOpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused" });
const text = await generateText({
  model: provider(model),
  prompt: "Say hello.",
  maxOutputTokens: 16,
  temperature: 0,
  maxRetries: 0,
  abortSignal: AbortSignal.timeout(timeout),
});
check(typeof text.text === "string" && text.text.length > 0, "the AI SDK's generateText gets the answer", text.text);
check(text.usage.outputTokens > 0, "and its usage", text.usage);
check(text.response.body?.object === "response", "through the Responses API", text.response.body?.object);

if (mode === "fake") {
  const person = await generateObject({
    model: provider(model),
    schema: z.object({ name: z.string(), age: z.number() }),
    prompt: "Reply in JSON: who wrote the first program?",
    maxRetries: 0,
    abortSignal: AbortSignal.timeout(timeout),
  });
  check(person.object.name === "Ada" && person.object.age === 36, "the AI SDK's generateObject gets the object", person.object);
}

const chat = new ChatOpenAI({
  model,
  apiKey: "unused",
  configuration: { baseURL: `${baseURL}/v1` },
  useResponsesApi: true,
  maxRetries: 0,
  maxTokens: 16,
  temperature: 0,
  timeout,
});
const said = await chat.invoke("Say hello.");
check(typeof said.text === "string" && said.text.length > 0, "LangChain's ChatOpenAI answers with useResponsesApi", said.content);
check(said.usage_metadata?.output_tokens > 0, "and counts its tokens", said.usage_metadata);
if (mode === "fake") check(said.text === text.text, "the same answer as the AI SDK's", { langchain: said.text, ai: text.text });
console.log("all checks passed");

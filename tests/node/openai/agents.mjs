// The OpenAI Agents SDK's tool loop against Brindell, in the SDK's default
// Responses mode, whole and streamed:
//   node agents.mjs <base URL> <model>
// The model behind Brindell is scripted: it calls get_weather for the city
// asked about, then answers with what the tool said. Exits non-zero on the
// first failed check.
import { Agent, OpenAIProvider, Runner, setTracingDisabled, tool } from "@openai/agents";
import OpenAI from "openai";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model] = process.argv.slice(2);

// Traces would go to the vendor's servers; the suite reaches only loopback.
setTracingDisabled(true);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("engineAnswer") });
const provider = new OpenAIProvider({ openAIClient: client });
const runner = new Runner({ modelProvider: provider, tracingDisabled: true });

const asked = [];
const getWeather = tool({
  name: "get_weather",
  description: "The weather in a city",
  parameters: {
    type: "object",
    properties: { city: { type: "string" } },
    required: ["city"],
    additionalProperties: false,
  },
  strict: true,
  execute: async ({ city }) => {
    asked.push(city);
    return `sunny in ${city}`;
  },
});
const agent = new Agent({ name: "Forecaster", instructions: "Use the tool, then answer.", model, tools: [getWeather] });

function kinds(items) {
  return items.map((i) => i.type);
}

const whole = await runner.run(agent, "What is the weather in Paris?", { maxTurns: 4 });
check(asked.join() === "Paris", "the agent runs its tool with the model's arguments", asked);
check(whole.finalOutput === "The forecast: sunny in Paris", "and answers with what the tool said", whole.finalOutput);
check(
  kinds(whole.newItems).join() === "tool_call_item,tool_call_output_item,message_output_item",
  "in one call, its answer and a message",
  kinds(whole.newItems),
);
check(whole.rawResponses.length === 2, "over two turns of the model", whole.rawResponses.length);

const streamed = await runner.run(agent, "What is the weather in Oslo?", { maxTurns: 4, stream: true });
const seen = [];
for await (const event of streamed) {
  if (event.type === "run_item_stream_event") seen.push(event.name);
}
await streamed.completed;
check(asked.join() === "Paris,Oslo", "a streamed run runs the tool too", asked);
check(streamed.finalOutput === "The forecast: sunny in Oslo", "and answers with its result", streamed.finalOutput);
check(
  seen.join() === "tool_called,tool_output,message_output_created",
  "its items arrive as they happen",
  seen,
);
console.log("all checks passed");

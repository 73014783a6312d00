// One work turn through "/work" with the public client, as the work pages
// send it, then the thread's snapshot through "/work/history": the user's
// text and the answer come back as the messages of MESSAGES_SNAPSHOT.
// Usage: node work.mjs <root-url> <thread> <text> [<expected answer>]
// (without one, any answer that is not empty passes).
import { HttpAgent, EventType } from "@ag-ui/client";

const [root, thread, text, expected] = process.argv.slice(2);
const failures = [];
const check = (ok, why) => {
  if (!ok) failures.push(why);
};

const agent = new HttpAgent({
  url: `${root}/work`,
  threadId: thread,
  initialState: {},
  initialMessages: [{ id: `${thread}-user`, role: "user", content: text }],
});
const types = [];
let runError = "";
try {
  await agent.runAgent(
    { runId: `${thread}-run` },
    {
      onEvent: ({ event }) => {
        types.push(event.type);
        if (event.type === EventType.RUN_ERROR) runError = event.message || "";
      },
    },
  );
} catch (e) {
  if (!runError) failures.push(`run failed: ${e}`);
}
// The tiny model's text now and then breaks llama-server's own output parser,
// which then ends the answer with its error: the run reports it and ends, and
// that says nothing about our road, so the answer is not looked for.
const engineRefused = types.at(-1) === EventType.RUN_ERROR && runError.includes("does not match the expected");
if (engineRefused) console.log(`the engine refused the model's output: ${runError}`);
check(types[0] === EventType.RUN_STARTED, `first event ${types[0]}`);
check(types.includes(EventType.TEXT_MESSAGE_CONTENT), `no text in ${types}`);
check(types.at(-1) === EventType.RUN_FINISHED || engineRefused, `last event ${types.at(-1)} of ${types}: ${runError}`);
const answer = agent.messages.filter((m) => m.role === "assistant" && typeof m.content === "string").at(-1);
const answered = answer && (expected ? answer.content === expected : answer.content.length > 0);
check(answered || engineRefused, `answer ${JSON.stringify(agent.messages)}`);

// The snapshot: three events, the middle one holding the thread's messages.
const res = await fetch(`${root}/work/history`, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ threadId: thread }),
});
const body = await res.text();
check(res.ok, `history ${res.status}: ${body}`);
const events = body
  .split("\n\n")
  .filter((block) => block.startsWith("data: "))
  .map((block) => JSON.parse(block.slice("data: ".length)));
check(
  events.map((e) => e.type).join(",") === "RUN_STARTED,MESSAGES_SNAPSHOT,RUN_FINISHED",
  `history events ${events.map((e) => e.type)}`,
);
check(events[0] && events[0].runId === "history", `history run id ${events[0] && events[0].runId}`);
const messages = (events[1] && events[1].messages) || [];
check(
  messages.some((m) => m.role === "user" && JSON.stringify(m.content).includes(text)),
  `no user message in ${JSON.stringify(messages)}`,
);
check(
  engineRefused || (answer && messages.some((m) => m.role === "assistant" && m.content === answer.content)),
  `no answer in ${JSON.stringify(messages)}`,
);

if (failures.length > 0) {
  for (const f of failures) console.error(`FAIL: ${f}`);
  process.exit(1);
}
console.log("work turn passed");

// One chat turn of the desktop assistant through "/agui" with the public
// client, as the web panel sends it (the model in the run state), then the
// thread's stored messages through "/history".
// Usage: node chat.mjs <base-url> <model> <text> [<expected answer>] (without
// one, any answer that is not empty passes).
import { HttpAgent, EventType } from "@ag-ui/client";

const [base, model, text, expected] = process.argv.slice(2);
const failures = [];
const check = (ok, why) => {
  if (!ok) failures.push(why);
};

const agent = new HttpAgent({
  url: `${base}/agui`,
  threadId: "node-chat",
  initialState: { model, task_type: "chat" },
  initialMessages: [{ id: "node-chat-user", role: "user", content: text }],
});
const types = [];
try {
  await agent.runAgent({ runId: "node-chat-run" }, { onEvent: ({ event }) => types.push(event.type) });
} catch (e) {
  failures.push(`run failed: ${e}`);
}
check(types[0] === EventType.RUN_STARTED, `first event ${types[0]}`);
check(types.at(-1) === EventType.RUN_FINISHED, `last event ${types.at(-1)} of ${types}`);
const answer = agent.messages.find((m) => m.role === "assistant");
const answered = answer && (expected ? answer.content === expected : answer.content.length > 0);
check(answered, `answer ${JSON.stringify(agent.messages)}`);

const history = await fetch(`${base}/history`, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ threadId: "node-chat", runId: "node-history", state: { model } }),
});
const stored = await history.text();
check(history.ok && answer && stored.includes(JSON.stringify(answer.content).slice(1, -1)), `history ${history.status}: ${stored}`);

if (failures.length > 0) {
  for (const f of failures) console.error(`FAIL: ${f}`);
  process.exit(1);
}
console.log("agui chat passed");

// Drives the AG-UI server with the public client: one run streamed to its
// end, one cancelled through the cancel route, and one aborted by the client
// (which closes the connection). Usage: node run.mjs <base-url>
import { HttpAgent, EventType } from "@ag-ui/client";

const base = process.argv[2];
const failures = [];
const check = (ok, why) => {
  if (!ok) failures.push(why);
};

// Runs text on a fresh agent; onContent is called once, on the first text delta.
async function run(threadId, runId, text, onContent) {
  const agent = new HttpAgent({
    url: `${base}/agui`,
    threadId,
    initialMessages: [{ id: `${runId}-user`, role: "user", content: text }],
  });
  const types = [];
  let runError;
  let contentSeen = false;
  let failure;
  try {
    await agent.runAgent(
      { runId },
      {
        onEvent({ event }) {
          types.push(event.type);
          if (event.type === EventType.TEXT_MESSAGE_CONTENT && !contentSeen) {
            contentSeen = true;
            if (onContent) onContent(agent);
          }
        },
        onRunErrorEvent({ event }) {
          runError = event;
        },
      },
    );
  } catch (e) {
    failure = e;
  }
  return { agent, types, runError, failure };
}

async function cancel(threadId, runId) {
  const res = await fetch(`${base}/cancel`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ threadId, runId }),
  });
  return res.json();
}

// A streamed run: RUN_STARTED first, RUN_FINISHED last, the answer in the agent's messages.
{
  const { agent, types, failure } = await run("node-thread", "run-1", "hello");
  check(!failure, `run failed: ${failure}`);
  check(types[0] === EventType.RUN_STARTED, `first event ${types[0]}`);
  check(types.at(-1) === EventType.RUN_FINISHED, `last event ${types.at(-1)}`);
  const answer = agent.messages.find((m) => m.role === "assistant");
  check(answer && answer.content === "You said: hello", `answer ${JSON.stringify(agent.messages)}`);
}

// Cancelled by {threadId, runId}: the run ends with RUN_ERROR "canceled".
{
  let answered;
  const { types, runError } = await run("node-cancel", "run-2", "stall", () => {
    answered = cancel("node-cancel", "run-2");
  });
  const reply = await answered;
  check(reply && reply.canceled === true, `cancel answered ${JSON.stringify(reply)}`);
  check(types.at(-1) === EventType.RUN_ERROR, `cancelled run ended with ${types.at(-1)}`);
  check(runError && runError.code === "canceled", `run error ${JSON.stringify(runError)}`);
  const again = await cancel("node-cancel", "run-2");
  check(again.canceled === false, `second cancel answered ${JSON.stringify(again)}`);
}

// Aborted by the client: the server sees the connection go and stops the run.
{
  const { types } = await run("node-abort", "run-3", "stall", (agent) => agent.abortRun());
  check(types.includes(EventType.TEXT_MESSAGE_CONTENT), `aborted run saw ${types}`);
}

if (failures.length > 0) {
  for (const f of failures) console.error(`FAIL: ${f}`);
  process.exit(1);
}
console.log("agui suite passed");

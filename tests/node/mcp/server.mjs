// An MCP server built with the official TypeScript SDK, for the MCP client's
// interoperability test.
//
//   node server.mjs stdio   serves over standard input and output
//   node server.mjs http    serves streamable HTTP at /mcp on a free loopback
//                           port and prints "listening <port>"
//
// Tools: echo {text}, add {a, b}, gather {count} (answers once count calls
// are in flight together, or fails after 10 s), drop_connection (the next
// message finds the connection gone: stdio exits, http forgets every session).
import { randomUUID } from "node:crypto";
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const mode = process.argv[2];
let waiting = [];
const sessions = new Map();
let dropRequested = false;

function text(t, isError = false) {
  return { content: [{ type: "text", text: t }], ...(isError ? { isError: true } : {}) };
}

function newServer() {
  const server = new McpServer({ name: "sdk-test-server", version: "1.0.0" });
  server.registerTool("echo", { description: "Echoes the text.", inputSchema: { text: z.string() } },
    async ({ text: t }) => text(t));
  server.registerTool("add", { description: "Adds two numbers.", inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => text(String(a + b)));
  server.registerTool("gather", { description: "Answers once count calls are in flight.",
    inputSchema: { count: z.number().int() } },
    ({ count }) => new Promise((resolve) => {
      const entry = { resolve, timer: null };
      entry.timer = setTimeout(() => {
        waiting = waiting.filter((e) => e !== entry);
        resolve(text("the other calls never arrived", true));
      }, 10000);
      waiting.push(entry);
      if (waiting.length >= count) {
        const round = waiting;
        waiting = [];
        for (const e of round) {
          clearTimeout(e.timer);
          e.resolve(text(`gathered ${count}`));
        }
      }
    }));
  server.registerTool("drop_connection", { description: "Ends the connection after answering." }, async () => {
    dropRequested = true;
    return text("dropping");
  });
  return server;
}

if (mode === "stdio") {
  // Registered before the SDK's own reader, so it sees each message first.
  process.stdin.on("data", () => {
    if (dropRequested) process.exit(0);
  });
  await newServer().connect(new StdioServerTransport());
} else if (mode === "http") {
  const dropAll = () => {
    for (const t of sessions.values()) t.close();
    sessions.clear();
  };
  const httpServer = http.createServer(async (req, res) => {
    if (dropRequested) {
      dropRequested = false;
      dropAll();
    }
    if (!req.url.startsWith("/mcp")) {
      res.writeHead(404).end();
      return;
    }
    const sid = req.headers["mcp-session-id"];
    if (sid) {
      const transport = sessions.get(sid);
      if (!transport) {
        res.writeHead(404, { "content-type": "application/json" })
          .end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
        return;
      }
      await transport.handleRequest(req, res);
      return;
    }
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await newServer().connect(transport);
    await transport.handleRequest(req, res);
  });
  httpServer.listen(0, "127.0.0.1", () => {
    console.log(`listening ${httpServer.address().port}`);
  });
} else {
  console.error("usage: node server.mjs stdio|http");
  process.exit(2);
}

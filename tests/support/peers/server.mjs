// A tool server made with the official MCP SDK, over https on 127.0.0.1 with
// a certificate of the tests' CA. Requests are routed by Host:
//   mcp-json.example.com    answers plain JSON (enableJsonResponse)
//   mcp-stream.example.com  answers with event streams
// Tools: echo, picture (text and an image block), slow (waits "ms"), broken
// (isError). Sessions are kept per host; the line "end" on standard input
// forgets them all, so the next request carrying one is answered 404.
//
// Usage: node server.mjs CERT KEY LOG. Prints {"port": N} once listening and
// appends one JSON line per request (host, method, session, arguments) to LOG.
import { appendFileSync, readFileSync } from "node:fs";
import { createServer } from "node:https";
import { randomUUID } from "node:crypto";
import { createInterface } from "node:readline";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const [certFile, keyFile, logFile] = process.argv.slice(2);
const picture = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

function toolServer() {
  const server = new McpServer({ name: "test-peer", version: "1.0.0" });
  server.registerTool(
    "echo",
    { title: "Echo", description: "Says the text back.", inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: "text", text }] }),
  );
  server.registerTool(
    "picture",
    { description: "A caption and a picture.", inputSchema: {} },
    async () => ({
      content: [
        { type: "text", text: "a red dot" },
        { type: "image", data: picture, mimeType: "image/png" },
      ],
    }),
  );
  server.registerTool(
    "slow",
    { description: "Answers after a while.", inputSchema: { ms: z.number() } },
    async ({ ms }) => {
      await new Promise((done) => setTimeout(done, ms));
      return { content: [{ type: "text", text: `waited ${ms} ms` }] };
    },
  );
  server.registerTool("broken", { description: "Always fails.", inputSchema: {} }, async () => ({
    content: [{ type: "text", text: "no such place" }],
    isError: true,
  }));
  return server;
}

// host -> (session id -> transport)
const sessions = new Map();

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on("data", (part) => parts.push(part));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    req.on("error", reject);
  });
}

async function handle(req, res) {
  const host = (req.headers.host || "").replace(/:\d+$/, "");
  const json = host === "mcp-json.example.com";
  if (!json && host !== "mcp-stream.example.com") {
    res.writeHead(404).end();
    return;
  }
  const text = await readBody(req);
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  const session = req.headers["mcp-session-id"];
  appendFileSync(
    logFile,
    JSON.stringify({ host, method: body?.method ?? null, session: session ?? null, arguments: body?.params?.arguments ?? null }) + "\n",
  );
  if (!sessions.has(host)) sessions.set(host, new Map());
  const known = sessions.get(host);
  let transport = session ? known.get(session) : undefined;
  if (session && !transport) {
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
    return;
  }
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      onsessioninitialized: (id) => known.set(id, transport),
    });
    await toolServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  handle(req, res).catch((error) => {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(error));
  });
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
});
createInterface({ input: process.stdin }).on("line", (line) => {
  if (line.trim() === "end") {
    for (const known of sessions.values()) known.clear();
    process.stdout.write("ended\n");
  }
});
process.stdin.on("end", () => process.exit(0));

// A loopback stand-in for the Gemini generateContent API, playing a scripted
// agent: the first user text names the play ("PLAY=attest FILE=a.txt" or
// "PLAY=skip FILE=b.txt"); each answer follows from how many shell calls the
// conversation already holds. In the attest play the agent commits, is
// refused by the gate, attests by copying the hash from the refusal, and
// commits again; the steps play runs the shell lines the prompt lists.
// Writes its port to the file named by argv[2]; serves
// 127.0.0.1 only.
import http from "node:http";
import fs from "node:fs";

const portFile = process.argv[2];

function userText(body) {
  for (const content of body.contents ?? []) {
    if (content.role !== "user") continue;
    for (const part of content.parts ?? []) {
      if (typeof part.text === "string" && part.text.includes("PLAY=")) return part.text;
    }
  }
  return "";
}

function shellCalls(body) {
  let n = 0;
  for (const content of body.contents ?? [])
    for (const part of content.parts ?? []) if (part.functionResponse) n += 1;
  return n;
}

function call(command) {
  return { functionCall: { name: "run_shell_command", args: { command, description: "commit step" } } };
}

// Every text the conversation's last tool answer holds.
function lastAnswerTexts(body) {
  let last = null;
  for (const content of body.contents ?? [])
    for (const part of content.parts ?? []) if (part.functionResponse) last = part.functionResponse;
  const texts = [];
  const walk = (v) => {
    if (typeof v === "string") texts.push(v);
    else if (v && typeof v === "object") for (const inner of Object.values(v)) walk(inner);
  };
  walk(last);
  return texts;
}

// The steps play: the shell lines of the JSON list in the file named by
// argv[3], one per turn. In a line, {hash} is the last hash a refusal
// printed and {refusal} the attest command it printed, its placeholders
// filled in; {nudge} runs every command the last answer's nudge printed,
// filled in the same way.
function stepPart(body, raw) {
  const steps = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
  const n = shellCalls(body);
  if (n >= steps.length) return { text: "Done." };
  const hashes = [...raw.matchAll(/hash: ([0-9a-f]{64})/g)];
  const hash = hashes.length ? hashes[hashes.length - 1][1] : "missing";
  let refusal = "missing";
  for (const t of lastAnswerTexts(body)) {
    const line = /vorbix attest --staged-diff-hash [^\n]*/.exec(t)?.[0];
    if (line) refusal = line.replace("'<model>'", "gemini-2.5-flash").replace("'<what changed and why>'", "'Adds it.'");
  }
  const fill = (line) => line.replace("'<model>'", "gemini-2.5-flash").replace("'<what changed and why>'", "'Adds it.'");
  const nudged = [];
  for (const t of lastAnswerTexts(body))
    for (const m of t.matchAll(/vorbix attest add --commit [^\n]*/g)) nudged.push(fill(m[0]));
  const nudge = nudged.length ? nudged.join(" && ") : "missing";
  return call(steps[n].replaceAll("{hash}", hash).replaceAll("{refusal}", refusal).replaceAll("{nudge}", nudge));
}

function nextPart(body, raw) {
  const text = userText(body);
  const play = /PLAY=(\w+)/.exec(text)?.[1] ?? "attest";
  if (play === "steps") return stepPart(body, raw);
  const file = /FILE=([\w.-]+)/.exec(text)?.[1] ?? "a.txt";
  const n = shellCalls(body);
  if (play === "skip") return n === 0 ? call(`SKIP_ATTESTATION=1 git commit -q -m 'chore: ${file}'`) : { text: "Done." };
  if (n === 0 || n === 2) return call(`git commit -q -m 'feat: ${file}'`);
  if (n === 1) {
    const hash = /hash: ([0-9a-f]{64})/.exec(raw)?.[1] ?? "missing";
    return call(
      `vorbix attest --staged-diff-hash ${hash} --model gemini-2.5-flash --task-type feature ` +
        `--summary 'Adds ${file}.' --provenance '{"type": "ad-hoc"}' ` +
        `--rules '{"checked": true, "applicable": []}' --arch-changes '{"architecture": {"elements": []}}'`,
    );
  }
  return { text: "Committed." };
}

function answer(part) {
  return {
    candidates: [{ content: { role: "model", parts: [part] }, finishReason: "STOP", index: 0 }],
    usageMetadata: { promptTokenCount: 11, candidatesTokenCount: 7, totalTokenCount: 18 },
    modelVersion: "gemini-2.5-flash",
  };
}

const server = http.createServer((req, res) => {
  let raw = "";
  req.on("data", (chunk) => (raw += chunk));
  req.on("end", () => {
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {}
    const url = req.url ?? "";
    if (url.includes(":countTokens")) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ totalTokens: 18 }));
    } else if (url.includes(":streamGenerateContent")) {
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.end(`data: ${JSON.stringify(answer(nextPart(body, raw)))}\r\n\r\n`);
    } else if (url.includes(":generateContent")) {
      // Side questions (who speaks next, loop checks) get a plain answer.
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(answer({ text: '{"reasoning": "done", "next_speaker": "user"}' })));
    } else {
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { code: 404, message: "not here", status: "NOT_FOUND" } }));
    }
  });
});

server.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(server.address().port)));
process.on("SIGTERM", () => server.close(() => process.exit(0)));

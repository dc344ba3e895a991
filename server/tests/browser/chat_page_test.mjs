// The host's chat page in a real browser: Debian's chromium, headless, driven
// by playwright-core, against the real host in front of the scripted model
// server. Started by run-chat-page-test, which installs playwright-core and
// passes in, through the environment, where everything is.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through run-chat-page-test`);
  return value;
};
const HOST_BINARY = env("CHAT_PAGE_HOST_BINARY");
const UPSTREAM_SCRIPT = env("CHAT_PAGE_UPSTREAM_SCRIPT");
const CHROMIUM = env("CHAT_PAGE_CHROMIUM");
const ARTIFACTS = env("CHAT_PAGE_ARTIFACTS");
const { chromium } = createRequire(path.join(env("CHAT_PAGE_NODE_MODULES"), "x.js"))("playwright-core");

const ADMIN_TOKEN = "browser-test-admin-token";
const USER = "page-user";
const WAIT = 20_000; // the bound on every wait of a step
const UNSET_VARIABLE = "VORA_CHAT_PAGE_TEST_UNSET_BASE_URL";
delete process.env[UNSET_VARIABLE];

// A process of ours: its output kept, ended by its pid.
class Child {
  constructor(command, args, options = {}) {
    this.out = "";
    this.err = "";
    this.proc = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    this.proc.stdout.on("data", (data) => (this.out += data));
    this.proc.stderr.on("data", (data) => (this.err += data));
    children.push(this);
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
  }
  // The port of the first "listening on 127.0.0.1:PORT" line.
  async port() {
    return waitFor(() => {
      const match = this.out.match(/listening on 127\.0\.0\.1:(\d+)/);
      if (this.proc.exitCode !== null) throw new Error("exited before listening:\n" + this.err);
      return match ? Number(match[1]) : null;
    }, "the listening line");
  }
  async stop(signal = "SIGTERM") {
    if (this.proc.exitCode === null && this.proc.signalCode === null) process.kill(this.proc.pid, signal);
    let timer;
    const bound = new Promise((resolve) => (timer = setTimeout(() => resolve(null), WAIT)));
    const result = await Promise.race([this.exited, bound]);
    clearTimeout(timer);
    if (result === null) {
      process.kill(this.proc.pid, "SIGKILL");
      return this.exited;
    }
    return result;
  }
}

// Polls `probe` until it gives something other than null, false or
// undefined, for at most WAIT.
async function waitFor(probe, what) {
  const deadline = Date.now() + WAIT;
  for (let i = 0; i < 10_000; ++i) {
    const value = await probe();
    if (value !== null && value !== false && value !== undefined) return value;
    if (Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("timed out waiting for " + what);
}

// Ended by ctest (a timeout) or by hand: the processes of ours end too.
const children = [];
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    for (const child of children) {
      if (child.proc.exitCode === null && child.proc.signalCode === null) process.kill(child.proc.pid, "SIGKILL");
    }
    process.exit(1);
  });
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "chat-page-test-"));
fs.chmodSync(scratch, 0o700);
let upstream;
let host;
let base;
let context;
let page;
let userKey;
let keyId;

function configuration(upstreamPort) {
  const baseUrl = `http://127.0.0.1:${upstreamPort}/v1`;
  const model = (id) => ({ model_id: id, name: id, model_kwargs: { base_url: baseUrl, read_timeout_ms: 15000 } });
  return {
    prompt_catalogs: { prompts: { scripted: { system: "You are {assistant_name}." } } },
    chatbots: {
      upstream: {
        pipeline: {
          type: "openai_compatible",
          config: {
            pipeline_preset_id: "upstream-v1",
            assistant_name: "Scripted",
            prompt_name: "scripted",
            supported_models: {
              transcript: model("transcript"),
              slow: model("slow"),
              // 429 at once, with no retries of the host's own.
              "status-429": { ...model("status-429"), model_kwargs: { base_url: baseUrl, max_retries: 0 } },
              // A server the host does not know: 503 until it is configured.
              unavailable: { model_id: "unavailable", name: "unavailable", model_kwargs: { base_url_env: UNSET_VARIABLE } },
            },
          },
          prompt_builder_catalogs: { prompts: "prompts" },
          lmrp_catalogs: null,
        },
      },
    },
    user_chatbots: { [USER]: ["upstream"] },
    plugin_modules: ["openai_chat_plugin.so"],
  };
}

async function admin(method, route, body) {
  const response = await fetch(base + route, {
    method,
    headers: { Authorization: "Bearer " + ADMIN_TOKEN, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

async function asUser(route) {
  const response = await fetch(base + route, { headers: { Authorization: "Bearer " + userKey } });
  return response.json();
}

// The texts of the open conversation's messages, as shown.
const shownMessages = () =>
  page.$$eval("#messages .message .body", (bodies) => bodies.map((b) => b.textContent));

async function signIn(key) {
  await page.locator("#signin-key").fill(key);
  await page.keyboard.press("Enter");
}

async function newConversation(model) {
  await page.selectOption("#chatbot-select", "upstream");
  await page.selectOption("#model-select", model);
  const previous = await page.evaluate(() => sessionStorage.getItem("vora.conversation"));
  await page.click("#new-conversation");
  // Open once the page keeps the new one as the conversation to return to.
  await waitFor(
    () => page.evaluate((p) => (sessionStorage.getItem("vora.conversation") ?? p) !== p, previous),
    "the new conversation",
  );
  await page.locator("#message-input:enabled").waitFor();
  assert.equal(await page.textContent("#chat-model"), "upstream / " + model);
  assert.equal(await page.locator("#messages li").count(), 0);
}

describe("the chat page in chromium", () => {
  before(async () => {
    upstream = new Child("python3", [UPSTREAM_SCRIPT, "--port", "0"]);
    const upstreamPort = await upstream.port();
    const config = path.join(scratch, "config.json");
    fs.writeFileSync(config, JSON.stringify(configuration(upstreamPort)));
    host = new Child(
      HOST_BINARY,
      ["--config", config, "--port", "0", "--data-dir", path.join(scratch, "data")],
      { cwd: scratch, env: { ...process.env, VORA_ADMIN_TOKEN: ADMIN_TOKEN } },
    );
    base = `http://127.0.0.1:${await host.port()}`;
    await waitFor(async () => (await fetch(base + "/readyz")).status === 200, "the host to be ready");
    const issued = await admin("POST", "/admin/keys", { user: USER });
    assert.equal(issued.status, 201);
    userKey = issued.body.key;
    keyId = issued.body.key_id;

    const args = [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
      executablePath: CHROMIUM,
      headless: true,
      args,
      viewport: { width: 1100, height: 720 },
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(WAIT);
    page.on("dialog", (dialog) => dialog.accept());
    // Whatever the page's policy blocks, and whether an injected script ran.
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__violations.push(e.violatedDirective + " " + e.blockedURI),
      );
    });
  });

  after(async () => {
    await context?.close().catch(() => {});
    const hostEnd = host ? await host.stop() : null;
    await upstream?.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
    if (hostEnd && hostEnd.code !== 0) {
      throw new Error(`the host exited with ${JSON.stringify(hostEnd)}; its log:\n${host.err}`);
    }
  });

  it("asks a wrong key to sign in again", async () => {
    await page.goto(base + "/");
    await page.locator("#signin-key").waitFor();
    await signIn("vk_0000000000000000_not-a-key");
    await page.locator("#signin-error").waitFor();
    assert.match(await page.textContent("#signin-error"), /not accepted/);
    assert.equal(await page.isVisible("#app"), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("vora.key")), null);
  });

  it("signs in and lists the key's chatbots and models", async () => {
    await signIn(userKey);
    await page.locator("#app").waitFor();
    const models = await page.$$eval("#model-select option", (options) => options.map((o) => o.value));
    assert.deepEqual(models.sort(), ["slow", "status-429", "transcript", "unavailable"]);
    assert.ok(!page.url().includes(userKey), "the key is never in the URL");
  });

  it("restores the personal data it kept from the model, and shows markup as text", async () => {
    await newConversation("transcript");
    const email = "jane.doe@example.com";
    const payload = `Mail ${email} <img src=x onerror="window.__xss=1"> <script>window.__xss=2</script>`;
    await page.locator("#message-input").fill(payload);
    await page.keyboard.press("Enter");
    // Done once the stored messages are shown again, with their feedback buttons.
    await page.locator("#messages .message.assistant .feedback").waitFor();
    const [question, answer] = await shownMessages();
    assert.equal(question, payload);
    assert.ok(answer.includes(email), "the answer shows the user's own address: " + answer);
    assert.ok(answer.includes('<img src=x onerror="window.__xss=1">'), answer);
    assert.ok(answer.includes("<script>window.__xss=2</script>"), answer);
    assert.equal(await page.locator("#messages img, #messages script").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined, "no injected script ran");
    // The model got a placeholder, never the address.
    const received = upstream.err.split("\n").filter((line) => line.startsWith("transcript received"));
    assert.ok(received.length > 0, upstream.err);
    assert.ok(received.every((line) => !line.includes(email)), received.join("\n"));
    assert.ok(received.some((line) => line.includes("<PII_EMAIL_1>")), received.join("\n"));
  });

  it("takes feedback on an answer", async () => {
    await page.click('#messages .message.assistant button[data-feedback="good"]');
    await page.locator('button[data-feedback="good"][aria-pressed="true"]').waitFor();
    const conversations = await asUser("/v1/conversations");
    const messages = await asUser(`/v1/conversations/${conversations.data[0].id}/messages`);
    assert.equal(messages.data.find((m) => m.role === "assistant").feedback, "good");
  });

  it("finds the conversation as it was after a reload", async () => {
    const before = await shownMessages();
    await page.reload();
    await page.locator("#messages .message.assistant .feedback").waitFor();
    assert.deepEqual(await shownMessages(), before);
    assert.equal(await page.getAttribute('button[data-feedback="good"]', "aria-pressed"), "true");
  });

  it("renders code blocks, lists and emphasis of an answer, and its markup as text", async () => {
    const text = "intro: 2 * 3 * 4 is *24*\n```\nx <b>y</b>\n```\n- one\n- **two** <i>three</i>";
    const answers = () => page.locator("#messages .message.assistant .feedback").count();
    const before = await answers();
    await page.locator("#message-input").fill(text);
    await page.keyboard.press("Enter");
    await waitFor(async () => (await answers()) === before + 1, "the second answer");
    const answer = page.locator("#messages .message.assistant").last();
    assert.equal(await answer.locator("pre code").textContent(), "x <b>y</b>");
    assert.deepEqual(await answer.locator("ul li").allTextContents(), ["one", "two <i>three</i>"]);
    assert.equal(await answer.locator("ul li strong").textContent(), "two");
    assert.match(await answer.locator("p").last().textContent(), /user:intro: 2 \* 3 \* 4 is 24$/);
    assert.equal(await answer.locator("p em").last().textContent(), "24");
    assert.equal(await answer.locator("b, i").count(), 0);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, "chat-page.png") });
  });

  it("folds the conversation list away on a narrow screen, and works from the keyboard", async () => {
    await page.setViewportSize({ width: 390, height: 780 });
    assert.equal(await page.isVisible("#sidebar"), false);
    await page.focus("#toggle-sidebar");
    await page.keyboard.press("Enter");
    await page.locator("#sidebar").waitFor();
    assert.equal(await page.getAttribute("#toggle-sidebar", "aria-expanded"), "true");
    await page.screenshot({ path: path.join(ARTIFACTS, "chat-page-narrow.png") });
    await page.focus("#conversation-list .conversation");
    await page.keyboard.press("Enter");
    await page.locator("#sidebar").waitFor({ state: "hidden" });
    await page.setViewportSize({ width: 1100, height: 720 });
  });

  it("streams an answer piece by piece, and Stop ends the upstream call", async () => {
    await newConversation("slow");
    // Every text the answer shows while it streams.
    await page.evaluate(() => {
      window.__seen = new Set();
      new MutationObserver(() => {
        const body = document.querySelector("#messages .message.streaming .body");
        if (body) window.__seen.add(body.textContent);
      }).observe(document.getElementById("messages"), { subtree: true, childList: true, characterData: true });
    });
    await page.locator("#message-input").fill("count for me");
    await page.keyboard.press("Enter");
    await waitFor(() => page.evaluate(() => window.__seen.size >= 4), "four pieces of the answer");
    const seen = await page.evaluate(() => [...window.__seen]);
    assert.ok(seen.some((text) => /^tick0 $/.test(text)), seen.join(" | "));
    await page.click("#stop");
    await page.locator("#messages .message.assistant >> text=Stopped.").waitFor();
    await waitFor(() => upstream.err.includes("client-gone model=slow"), "the upstream call to end");
    assert.ok(!upstream.err.includes("finished model=slow"), upstream.err);
    assert.equal(await page.isVisible("#send"), true);
  });

  it("says in plain words when to retry and when a model is not available", async () => {
    const cases = [
      { model: "status-429", said: /^Too many requests\. (Try again in \d+ seconds?|Wait a moment)/ },
      { model: "unavailable", said: /^The model is not available now\. Try again later\./ },
    ];
    for (const { model, said } of cases) {
      await newConversation(model);
      await page.locator("#message-input").fill("hello");
      await page.keyboard.press("Enter");
      await page.locator("#chat-error").waitFor();
      assert.match(await page.textContent("#chat-error"), said, model);
      assert.equal(await page.locator("#messages .message.assistant").count(), 0, model);
      assert.equal(await page.isVisible("#app"), true, model);
    }
  });

  it("renames, searches and deletes conversations", async () => {
    await page.click("#rename");
    await page.locator("#rename-input").fill("Counting practice");
    await page.keyboard.press("Enter");
    await page.locator("#conversation-list >> text=Counting practice").waitFor();
    await page.locator("#search").fill("counting");
    await waitFor(async () => (await page.locator("#conversation-list li").count()) === 1, "the search");
    await page.locator("#search").fill("");
    await waitFor(async () => (await page.locator("#conversation-list li").count()) === 4, "the full list");
    await page.click("#delete");
    await waitFor(async () => (await page.locator("#conversation-list li").count()) === 3, "the deletion");
    assert.equal((await asUser("/v1/conversations")).data.length, 3);
  });

  it("ran no script the page did not serve, and its policy blocked nothing", async () => {
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });

  it("sends a revoked key back to the sign-in prompt", async () => {
    assert.equal((await admin("DELETE", `/admin/keys/${keyId}`)).status, 200);
    await page.click("#conversation-list .conversation");
    await page.locator("#signin-error").waitFor();
    assert.match(await page.textContent("#signin-error"), /Sign in again/);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("vora.key")), null);
  });
});

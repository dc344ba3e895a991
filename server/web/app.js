// The host's chat page: signs in with a user key, lists the user's
// conversations and chats in them through the host's own /v1 routes. Text
// from users and models only ever reaches the page as DOM text nodes.

const KEY_ITEM = "vora.key";
const CONVERSATION_ITEM = "vora.conversation";

const $ = (id) => document.getElementById(id);

const state = {
  key: sessionStorage.getItem(KEY_ITEM),
  models: [], // [{chatbot, model}]
  conversations: [],
  current: null, // the open conversation
  streaming: null, // the AbortController of the answer being streamed
};

// A failed request, in words a person can act on.
class RequestError extends Error {
  constructor(status, message, retryAfter) {
    super(message);
    this.status = status;
    this.retryAfter = retryAfter;
  }
}

function plainWords(status, serverMessage, retryAfter) {
  switch (status) {
    case 0:
      return "The host cannot be reached. Check that it is running, then try again.";
    case 401:
      return "Your key was not accepted. Sign in again.";
    case 403:
      return "Your key may not do this: " + serverMessage;
    case 404:
      return "Not found: " + serverMessage;
    case 429: {
      const seconds = Number.parseInt(retryAfter ?? "", 10);
      return Number.isFinite(seconds)
        ? `Too many requests. Try again in ${seconds} second${seconds === 1 ? "" : "s"}.`
        : "Too many requests. Wait a moment, then try again.";
    }
    case 503:
      return "The model is not available now. Try again later. (" + serverMessage + ")";
    default:
      return status >= 500
        ? "The host could not answer (" + status + "): " + serverMessage
        : serverMessage || "The request failed (" + status + ").";
  }
}

async function errorOf(response) {
  let message = "";
  try {
    const body = await response.json();
    message = typeof body?.error === "string" ? body.error : (body?.error?.message ?? "");
  } catch {
    // not JSON: the status says enough
  }
  const retryAfter = response.headers.get("Retry-After");
  return new RequestError(response.status, plainWords(response.status, message, retryAfter), retryAfter);
}

// A request to the host. The key travels only in the Authorization header;
// same-origin referrers keep the Origin header a same-origin request carries.
async function api(method, path, body, signal) {
  const init = {
    method,
    headers: { Authorization: "Bearer " + state.key },
    referrerPolicy: "same-origin",
    credentials: "omit",
    cache: "no-store",
    signal,
  };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    if (error.name === "AbortError") throw error;
    throw new RequestError(0, plainWords(0));
  }
  if (!response.ok) throw await errorOf(response);
  return response;
}

async function apiJson(method, path, body) {
  const response = await api(method, path, body);
  return response.json();
}

// Shows `error`; a refused key ends the session.
function report(error, where = $("chat-error")) {
  if (error?.name === "AbortError") return;
  if (error instanceof RequestError && error.status === 401) {
    signOut("Your key was not accepted. Sign in again.");
    return;
  }
  where.textContent = error instanceof RequestError ? error.message : "Something went wrong: " + error;
  where.hidden = false;
}

function clearError() {
  $("chat-error").hidden = true;
  $("chat-error").textContent = "";
}

// --- A small, safe subset of Markdown, built from DOM nodes -----------------

function appendInline(parent, text) {
  // `code`, **strong**, *emphasis* and _emphasis_, whose markers touch the
  // text they enclose (so "2 * 3 * 4" stays as written); everything else is text.
  const pattern =
    /(`[^`\n]+`)|(\*\*(?=\S)[^*\n]*?\S\*\*)|(\*(?=\S)[^*\n]*?\S\*)|(\b_(?=\S)[^_\n]*?\S_\b)/g;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > last) parent.append(document.createTextNode(text.slice(last, match.index)));
    const token = match[0];
    let element;
    if (match[1]) {
      element = document.createElement("code");
      element.textContent = token.slice(1, -1);
    } else if (match[2]) {
      element = document.createElement("strong");
      element.textContent = token.slice(2, -2);
    } else {
      element = document.createElement("em");
      element.textContent = token.slice(1, -1);
    }
    parent.append(element);
    last = match.index + token.length;
  }
  if (last < text.length) parent.append(document.createTextNode(text.slice(last)));
}

function renderMarkdown(container, text) {
  container.replaceChildren();
  const lines = text.split("\n");
  let paragraph = null;
  let list = null;
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i];
    const fence = line.match(/^\s*```\s*([\w+-]*)\s*$/);
    if (fence) {
      const code = [];
      let j = i + 1;
      while (j < lines.length && !/^\s*```\s*$/.test(lines[j])) code.push(lines[j++]);
      const pre = document.createElement("pre");
      const element = document.createElement("code");
      if (fence[1]) element.dataset.language = fence[1];
      element.textContent = code.join("\n");
      pre.append(element);
      container.append(pre);
      paragraph = list = null;
      i = j;
      continue;
    }
    const item = line.match(/^\s*(?:([-*+])|(\d{1,9})[.)])\s+(.*)$/);
    if (item) {
      const kind = item[1] ? "UL" : "OL";
      if (!list || list.tagName !== kind) {
        list = document.createElement(kind.toLowerCase());
        container.append(list);
      }
      const li = document.createElement("li");
      appendInline(li, item[3]);
      list.append(li);
      paragraph = null;
      continue;
    }
    if (line.trim() === "") {
      paragraph = list = null;
      continue;
    }
    if (!paragraph) {
      paragraph = document.createElement("p");
      container.append(paragraph);
      list = null;
    } else {
      paragraph.append(document.createElement("br"));
    }
    appendInline(paragraph, line);
  }
}

// --- Signing in -------------------------------------------------------------

function showSignIn(message) {
  $("app").hidden = true;
  $("signin").hidden = false;
  $("signin-error").textContent = message ?? "";
  $("signin-error").hidden = !message;
  $("signin-key").value = "";
  $("signin-key").focus();
}

function signOut(message) {
  state.streaming?.abort();
  sessionStorage.removeItem(KEY_ITEM);
  sessionStorage.removeItem(CONVERSATION_ITEM);
  state.key = null;
  state.current = null;
  showSignIn(message);
}

async function start() {
  if (!state.key) {
    showSignIn();
    return;
  }
  try {
    // The list answers 401 for a key that is not valid.
    await loadConversations();
    await loadModels();
  } catch (error) {
    if (error instanceof RequestError && error.status === 401) {
      signOut("That key was not accepted. Check it and sign in again.");
    } else {
      showSignIn(error instanceof RequestError ? error.message : String(error));
    }
    return;
  }
  $("signin").hidden = true;
  $("app").hidden = false;
  const wanted = sessionStorage.getItem(CONVERSATION_ITEM);
  const found = state.conversations.find((c) => c.id === wanted);
  if (found) {
    await openConversation(found);
  } else {
    $("new-conversation").focus();
  }
}

$("signin-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const key = $("signin-key").value.trim();
  if (!key) return;
  state.key = key;
  sessionStorage.setItem(KEY_ITEM, key);
  start();
});

$("signout").addEventListener("click", () => signOut());

// --- Chatbots and models ----------------------------------------------------

async function loadModels() {
  const list = await apiJson("GET", "/v1/models");
  state.models = (list.data ?? [])
    .map((entry) => {
      const cut = entry.id.indexOf("/");
      return cut > 0 ? { chatbot: entry.id.slice(0, cut), model: entry.id.slice(cut + 1) } : null;
    })
    .filter(Boolean);
  const chatbots = [...new Set(state.models.map((m) => m.chatbot))];
  const select = $("chatbot-select");
  select.replaceChildren(...chatbots.map((id) => new Option(id, id)));
  fillModels();
}

function fillModels() {
  const chatbot = $("chatbot-select").value;
  const models = state.models.filter((m) => m.chatbot === chatbot);
  $("model-select").replaceChildren(...models.map((m) => new Option(m.model, m.model)));
}

$("chatbot-select").addEventListener("change", fillModels);

// --- Conversations ----------------------------------------------------------

let searchTimer = 0;

async function loadConversations() {
  const query = $("search").value.trim();
  const params = new URLSearchParams({ limit: "100" });
  if (query) params.set("query", query);
  const list = await apiJson("GET", "/v1/conversations?" + params);
  state.conversations = list.data ?? [];
  renderConversations();
}

function renderConversations() {
  const items = state.conversations.map((conversation) => {
    const li = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "conversation";
    button.dataset.id = conversation.id;
    if (state.current?.id === conversation.id) button.setAttribute("aria-current", "true");
    const title = document.createElement("span");
    title.className = "title";
    title.textContent = conversation.title;
    const model = document.createElement("span");
    model.className = "muted";
    model.textContent = conversation.chatbot + " / " + conversation.model;
    button.append(title, model);
    button.addEventListener("click", () => openConversation(conversation).catch(report));
    li.append(button);
    return li;
  });
  $("conversation-list").replaceChildren(...items);
  $("list-empty").hidden = items.length > 0;
}

$("search").addEventListener("input", () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => loadConversations().catch(report), 250);
});

$("new-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  clearError();
  try {
    const created = await apiJson("POST", "/v1/conversations", {
      chatbot: $("chatbot-select").value,
      model: $("model-select").value,
    });
    $("search").value = "";
    await loadConversations();
    await openConversation(created);
    $("message-input").focus();
  } catch (error) {
    report(error);
  }
});

function setSidebar(open) {
  document.body.classList.toggle("sidebar-open", open);
  $("toggle-sidebar").setAttribute("aria-expanded", String(open));
}

$("toggle-sidebar").addEventListener("click", () =>
  setSidebar(!document.body.classList.contains("sidebar-open")),
);

async function openConversation(conversation) {
  state.streaming?.abort();
  clearError();
  if (state.current?.id !== conversation.id) $("messages").replaceChildren();
  state.current = conversation;
  sessionStorage.setItem(CONVERSATION_ITEM, conversation.id);
  $("chat-title").textContent = conversation.title;
  $("chat-model").textContent = conversation.chatbot + " / " + conversation.model;
  for (const id of ["rename", "delete", "message-input", "send"]) $(id).disabled = false;
  renderConversations();
  setSidebar(false);
  const list = await apiJson(
    "GET",
    "/v1/conversations/" + encodeURIComponent(conversation.id) + "/messages?limit=200",
  );
  if (state.current?.id !== conversation.id) return;
  $("messages").replaceChildren(...(list.data ?? []).map(messageItem));
  scrollToEnd();
}

function closeConversation() {
  state.current = null;
  sessionStorage.removeItem(CONVERSATION_ITEM);
  $("chat-title").textContent = "Pick or start a conversation";
  $("chat-model").textContent = "";
  $("messages").replaceChildren();
  for (const id of ["rename", "delete", "message-input", "send"]) $(id).disabled = true;
}

$("rename").addEventListener("click", () => {
  $("rename-form").hidden = false;
  $("rename-input").value = state.current?.title ?? "";
  $("rename-input").focus();
  $("rename-input").select();
});

$("rename-cancel").addEventListener("click", () => {
  $("rename-form").hidden = true;
  $("rename").focus();
});

$("rename-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  if (!state.current) return;
  try {
    const renamed = await apiJson(
      "PATCH",
      "/v1/conversations/" + encodeURIComponent(state.current.id),
      { title: $("rename-input").value },
    );
    state.current = renamed;
    $("chat-title").textContent = renamed.title;
    $("rename-form").hidden = true;
    await loadConversations();
    $("rename").focus();
  } catch (error) {
    report(error);
  }
});

$("delete").addEventListener("click", async () => {
  if (!state.current) return;
  if (!window.confirm(`Delete the conversation “${state.current.title}” and all its messages?`)) {
    return;
  }
  try {
    state.streaming?.abort();
    await api("DELETE", "/v1/conversations/" + encodeURIComponent(state.current.id));
    closeConversation();
    await loadConversations();
    $("new-conversation").focus();
  } catch (error) {
    report(error);
  }
});

// --- Messages ---------------------------------------------------------------

function scrollToEnd() {
  const list = $("messages");
  list.scrollTop = list.scrollHeight;
}

// One message of the conversation; `message` as the host lists it.
function messageItem(message) {
  const li = document.createElement("li");
  li.className = "message " + (message.role === "assistant" ? "assistant" : "user");
  if (message.id) li.dataset.id = message.id;
  const who = document.createElement("span");
  who.className = "who";
  who.textContent = message.role === "assistant" ? "Assistant" : "You";
  const body = document.createElement("div");
  body.className = "body";
  if (message.role === "assistant") {
    renderMarkdown(body, message.content ?? "");
  } else {
    body.textContent = message.content ?? "";
  }
  li.append(who, body);
  if (message.role === "assistant" && message.id) li.append(feedbackBar(message));
  return li;
}

function feedbackBar(message) {
  const bar = document.createElement("div");
  bar.className = "feedback";
  const status = document.createElement("span");
  status.className = "muted feedback-status";
  const choices = [
    ["good", "Helpful", "This answer was helpful"],
    ["bad", "Not helpful", "This answer was not helpful"],
  ];
  const buttons = choices.map(([value, text, label]) => {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "ghost small";
    button.textContent = text;
    button.setAttribute("aria-label", label);
    button.setAttribute("aria-pressed", String(message.feedback === value));
    button.dataset.feedback = value;
    button.addEventListener("click", async () => {
      try {
        const path =
          "/v1/conversations/" +
          encodeURIComponent(message.conversation_id) +
          "/messages/" +
          encodeURIComponent(message.id) +
          "/feedback";
        const updated = await apiJson("POST", path, { feedback: value });
        message.feedback = updated.feedback;
        for (const b of buttons) b.setAttribute("aria-pressed", String(b.dataset.feedback === updated.feedback));
        status.textContent = "Thanks for the feedback.";
      } catch (error) {
        report(error);
      }
    });
    return button;
  });
  bar.append(...buttons, status);
  return bar;
}

// Reads a stream of server-sent events, calling `onData` with each data field.
async function readEvents(response, onData) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = buffer.indexOf("\n\n")) >= 0) {
      const event = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 2);
      const data = event
        .split("\n")
        .filter((line) => line.startsWith("data:"))
        .map((line) => line.slice(5).trimStart())
        .join("\n");
      if (data && onData(data) === false) return;
    }
  }
}

function setStreaming(controller) {
  state.streaming = controller;
  $("stop").hidden = !controller;
  $("send").hidden = !!controller;
  $("message-input").disabled = !!controller || !state.current;
}

async function send() {
  const input = $("message-input");
  const text = input.value;
  if (!state.current || !text.trim() || state.streaming) return;
  clearError();
  const conversation = state.current;
  $("messages").append(messageItem({ role: "user", content: text }));
  const answer = messageItem({ role: "assistant", content: "" });
  answer.classList.add("streaming");
  $("messages").append(answer);
  const body = answer.querySelector(".body");
  input.value = "";
  scrollToEnd();
  const controller = new AbortController();
  setStreaming(controller);
  let received = "";
  let failure = null;
  try {
    const response = await api(
      "POST",
      "/v1/conversations/" + encodeURIComponent(conversation.id) + "/messages",
      { content: text, stream: true },
      controller.signal,
    );
    await readEvents(response, (data) => {
      if (data === "[DONE]") return false;
      const chunk = JSON.parse(data);
      if (chunk.error) {
        failure = new RequestError(500, "The answer broke off: " + (chunk.error.message ?? "unknown error"));
        return false;
      }
      const piece = chunk.choices?.[0]?.delta?.content;
      if (piece) {
        received += piece;
        renderMarkdown(body, received);
        scrollToEnd();
      }
      return true;
    });
  } catch (error) {
    failure = error;
  } finally {
    answer.classList.remove("streaming");
    setStreaming(null);
  }
  if (failure?.name === "AbortError") {
    const note = document.createElement("p");
    note.className = "muted";
    note.textContent = "Stopped.";
    answer.append(note);
  } else if (failure) {
    if (!received) answer.remove();
    report(failure);
  }
  if (state.current?.id === conversation.id) {
    input.focus();
    // The stored messages carry the ids that feedback needs.
    if (!failure) await openConversation(conversation).catch(report);
  }
  loadConversations().catch(() => {});
}

$("send-form").addEventListener("submit", (event) => {
  event.preventDefault();
  send();
});

$("message-input").addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    send();
  }
});

$("stop").addEventListener("click", () => state.streaming?.abort());

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && state.streaming) state.streaming.abort();
});

start();

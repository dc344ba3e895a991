// The official OpenAI Node client, unchanged, against the host: the model list,
// a whole and a streamed completion, tool calls of a model (whole, and run by the
// client's own tool runner over a stream), a tool the host runs (the client sees
// the final answer; the host's /chat route lists the rounds), and an unknown model.
// scripts/check-openai-client runs it.
import OpenAI from "openai";
const client = new OpenAI({ baseURL: process.argv[2], apiKey: "unused-local-key" });
const models = await client.models.list();
const ids = models.data.map((m) => m.id);
console.log("models:", ids.join(", "));
const model = ids.find((id) => id.startsWith("helpdesk/"));
const whole = await client.chat.completions.create({
  model, messages: [{ role: "system", content: "Be brief." }, { role: "user", content: "What is 6 * (3 + 4)?" }],
});
console.log("whole:", whole.object, whole.choices[0].finish_reason, JSON.stringify(whole.choices[0].message.content), whole.usage);
const stream = await client.chat.completions.create({
  model, stream: true, messages: [{ role: "user", content: [{ type: "text", text: "What is 6 * (3 + 4)?" }] }],
});
let text = ""; let chunks = 0; let finish = null;
for await (const chunk of stream) { chunks++; text += chunk.choices[0]?.delta?.content ?? ""; finish = chunk.choices[0]?.finish_reason ?? finish; }
console.log("stream:", chunks, "chunks,", "finish:", finish, JSON.stringify(text));
try { await client.chat.completions.create({ model: "nobody/none", messages: [{ role: "user", content: "hi" }] }); }
catch (e) { console.log("unknown model:", e.status, e.error?.code ?? e.code, "-", e.message); }

// Tool calls of the scripted model, through an openai_compatible chatbot.
const tools = [{ type: "function", function: { name: "get_weather", description: "The weather in a city",
  parameters: { type: "object", properties: { city: { type: "string" }, unit: { type: "string" } }, required: ["city"] } } }];
const called = await client.chat.completions.create({
  model: "scripted/tools", tools, tool_choice: "required", messages: [{ role: "user", content: "Weather in Paris and Oslo?" }],
});
const calls = called.choices[0].message.tool_calls ?? [];
console.log("tool calls:", called.choices[0].finish_reason, calls.map((c) => `${c.id} ${c.function.name}(${c.function.arguments})`).join(", "));
if (called.choices[0].finish_reason !== "tool_calls" || calls.length !== 2) throw new Error("no tool calls came back");
const ran = [];
const runner = client.beta.chat.completions.runTools({
  model: "scripted/tools", stream: true, messages: [{ role: "user", content: "Weather in Paris and Oslo?" }],
  tools: [{ type: "function", function: { name: "get_weather", parameters: tools[0].function.parameters, parse: JSON.parse,
    function: ({ city }) => { ran.push(city); return `sunny in ${city}`; } } }],
});
const final = await runner.finalContent();
console.log("tool runner:", ran.join(", "), "->", JSON.stringify(final));
if (ran.join(",") !== "Paris,Oslo" || !final?.includes("sunny in Oslo")) throw new Error("the tool runner did not finish");

// The host's calculator, run by the host: the client gets the final answer,
// whole and streamed, and never a call of it.
const calculate = 'call:[{"name": "calculator", "arguments": {"expression": "6*7"}}]';
const expected = 'done: {"expression":"6*7","result":42}';
const hosted = await client.chat.completions.create({ model: "numbers/agent", messages: [{ role: "user", content: calculate }] });
console.log("host tool:", hosted.choices[0].finish_reason, JSON.stringify(hosted.choices[0].message.content), hosted.usage);
if (hosted.choices[0].finish_reason !== "stop" || hosted.choices[0].message.content !== expected || hosted.choices[0].message.tool_calls?.length) {
  throw new Error("the host's tool did not give the final answer");
}
const hostedStream = await client.chat.completions.create({ model: "numbers/agent", stream: true, messages: [{ role: "user", content: calculate }] });
let hostedText = ""; let hostedCalls = 0;
for await (const chunk of hostedStream) { hostedText += chunk.choices[0]?.delta?.content ?? ""; hostedCalls += chunk.choices[0]?.delta?.tool_calls?.length ?? 0; }
console.log("host tool, streamed:", JSON.stringify(hostedText));
if (hostedText !== expected || hostedCalls !== 0) throw new Error("the host's tool did not stream the final answer");
const root = process.argv[2].replace(/\/v1$/, "");
const chat = await fetch(`${root}/chatbots/numbers/models/agent/chat`, {
  method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ message: calculate }),
});
const rounds = (await chat.json()).details?.tool_rounds ?? [];
console.log("tool rounds:", JSON.stringify(rounds));
if (chat.status !== 200 || rounds.length !== 1 || rounds[0].tool !== "calculator" || rounds[0].error) {
  throw new Error("the host's tool rounds are not in the details");
}

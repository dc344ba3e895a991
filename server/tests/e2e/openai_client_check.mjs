// The official OpenAI Node client, unchanged, against the host: the model list,
// a whole and a streamed completion, and an unknown model. scripts/check-openai-client
// runs it.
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

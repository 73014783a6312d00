// The official openai client's embeddings against Brindell's local API:
//   node embeddings.mjs <base URL> <embedding model> <chat model>
// Embeds one text and a batch (the client asks for base64 by default and
// decodes it), asks for plain floats, and names a chat model, which is
// refused. Exits non-zero on the first failed check.
import OpenAI from "openai";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model, chatModel] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("modelStart") });

const isVector = (v) => Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === "number" && Number.isFinite(x));

const one = await client.embeddings.create({ model, input: "hello world" });
check(one.object === "list" && one.data.length === 1, "one text gives one vector", one.data.length);
check(isVector(one.data[0].embedding), "the vector is a list of numbers", one.data[0].embedding?.slice?.(0, 4));
check(one.usage.prompt_tokens > 0, "the input's tokens are counted", one.usage);

const batch = await client.embeddings.create({ model, input: ["hello world", "a second text", "hello world"] });
check(batch.data.length === 3, "a batch gives a vector per text", batch.data.length);
check(batch.data.map((d) => d.index).join(",") === "0,1,2", "in the order of the inputs", batch.data.map((d) => d.index));
const width = batch.data[0].embedding.length;
check(batch.data.every((d) => d.embedding.length === width), "every vector has the model's width", width);
check(
  batch.data[0].embedding.every((x, i) => Math.abs(x - batch.data[2].embedding[i]) < 1e-5),
  "equal texts embed equally",
);

const floats = await client.embeddings.create({ model, input: "hello world", encoding_format: "float" });
check(isVector(floats.data[0].embedding) && floats.data[0].embedding.length === width, "plain floats when asked");
check(
  floats.data[0].embedding.every((x, i) => Math.abs(x - one.data[0].embedding[i]) < 1e-5),
  "the base64 and float answers agree",
);

try {
  await client.embeddings.create({ model: chatModel, input: "x" });
  check(false, "a chat model is refused");
} catch (err) {
  check(err instanceof OpenAI.APIError && err.status === 400, "a chat model is a 400", String(err));
  check(err.code === "invalid_model_type", "with the code invalid_model_type", err.code);
}
console.log("all checks passed");

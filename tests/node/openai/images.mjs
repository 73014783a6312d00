// The official openai client's images.generate and images.edit against
// Brindell's local API:
//   node images.mjs <base URL> <model>
// Generates with cache URLs and with base64, fetches a cached image by its
// URL, then asks for an edit, which the API refuses while image-to-image
// stays available. Exits non-zero on the first failed check.
import OpenAI, { toFile } from "openai";
import { deadline } from "../deadline.mjs";
import { check } from "../check.mjs";

const [baseURL, model] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: deadline("engineAnswer") });
const PNG_SIGNATURE = "89504e470d0a1a0a";

const byURL = await client.images.generate({ model, prompt: "a lighthouse at dusk", size: "64x64" });
check(typeof byURL.created === "number" && byURL.data.length === 1, "a generation answers one image", byURL);
const url = byURL.data[0].url;
check(typeof url === "string" && url.startsWith(`${baseURL}/v1/images/cache/image_`), "the image has a cache URL", url);
check(byURL.data[0].b64_json === undefined, "a URL answer carries no base64", byURL.data[0]);
const fetched = await fetch(url);
const bytes = Buffer.from(await fetched.arrayBuffer());
check(fetched.status === 200 && bytes.subarray(0, 8).toString("hex") === PNG_SIGNATURE, "the cache URL serves the PNG",
      fetched.status);

const byB64 = await client.images.generate({ model, prompt: "a lighthouse at dawn", response_format: "b64_json" });
const b64 = byB64.data[0].b64_json;
check(typeof b64 === "string" && Buffer.from(b64, "base64").subarray(0, 8).toString("hex") === PNG_SIGNATURE,
      "a b64_json answer carries the PNG", byB64.data[0]);
check(byB64.data[0].url === undefined, "a base64 answer carries no URL", byB64.data[0]);

let refused = null;
try {
  await client.images.edit({
    model,
    prompt: "paint it blue",
    image: await toFile(Buffer.from(b64, "base64"), "in.png", { type: "image/png" }),
  });
} catch (err) {
  refused = err;
}
check(refused instanceof OpenAI.APIError && refused.status === 400, "an edit is refused with 400",
      refused && { status: refused.status, message: refused.message });
check(refused.error?.type === "invalid_request_error", "the refusal is an invalid request", refused.error);

let missing = null;
try {
  await client.images.generate({ model: "no-such-model", prompt: "x" });
} catch (err) {
  missing = err;
}
check(missing instanceof OpenAI.NotFoundError && missing.error?.code === "model_not_found", "an unknown model is 404",
      missing && missing.error);

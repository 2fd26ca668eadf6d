// Prints the header metadata of each GGUF file named on the command line as one JSON line,
// read by @huggingface/gguf; the core's own reader is checked against it. Each key maps to
// [value type, element type or null, value (of an array: its first element or null)];
// integers too large for a JSON number are printed as their decimal text.
import { gguf } from "@huggingface/gguf";

for (const file of process.argv.slice(2)) {
  try {
    const { typedMetadata } = await gguf(file, { allowLocalFile: true, typedMetadata: true });
    const out = {};
    for (const [key, { value, type, subType }] of Object.entries(typedMetadata)) {
      const first = Array.isArray(value) ? (value.length ? value[0] : null) : value;
      out[key] = [type, subType ?? null, first];
    }
    console.log(JSON.stringify(out, (_, v) => (typeof v === "bigint" ? v.toString() : v)));
  } catch (e) {
    console.log(JSON.stringify({ error: String(e) }));
  }
}
